#pragma once

#include "download/VideoDownload.h"
#include "net/HttpClient.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ui_Unit_Main.h"

class BannerBrowser;
class DownloadDesktop;
class FileAttributes;
class IniFile;
class SaveDialog;
class StartAddress;

// Where the window keeps its settings and which page the banner shows. Empty values mean
// the program's own: the settings file beside the executable and the built-in banner page.
struct MainWindowSetup {
    QString settingsFile;
    QString adPageUrl;
};

class TForm_Main final : public QWidget, public Ui::TForm_Main, private DownloadView {
    Q_OBJECT

public:
    explicit TForm_Main(const MainWindowSetup &setup = {}, QWidget *parent = nullptr);
    ~TForm_Main() override;

    IniFile *Ini = nullptr;
    QString MyPath;
    bool Running = false;

    SaveDialog *SaveDialog1 = nullptr;
    // The banner's browser inside Panel1; loaded after the window's first paint.
    std::unique_ptr<BannerBrowser> WebBrowser1;

    // Opens a file or folder with the desktop's opener; replaceable so that tests can watch it.
    std::function<bool(const QUrl &)> openUrl;
    // The session bus: the file shown in its folder, notices, progress on the dock. Tests
    // hand it a bus of their own (DownloadDesktop::setBus).
    DownloadDesktop *desktop = nullptr;
    // Pauses of the transfer loop between passes that received nothing.
    TransferOptions transferOptions;
    // Clock of the speed display.
    std::function<QDateTime()> now;
    // The user attributes of the open output file; replaceable so that tests can stand in for
    // a file system.
    std::function<std::unique_ptr<FileAttributes>(int fd)> fileAttributes;

    // The address the program was started with, or empty: what the window then does with it,
    // or with the clipboard, is StartAddress's. Tests stand in for its clipboard.
    void takeStartAddress(const QString &address);
    StartAddress *startAddress = nullptr;

    // Progress handlers of the video transfer.
    void HTTPWorkBegin(qint64 AWorkCountMax);
    void HTTPWork(qint64 AWorkCount);

public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class tst_MainWindow;
    friend class tst_ProgressPaint;

    void FormCreate();
    void FormDestroy();
    void FormCloseQuery(bool &CanClose);
    void WebBrowser1DocumentComplete();
    void navigateBanner(const QUrl &url);
    void loadBanner();

    // Second half of the start action: save dialog, question, download, its end.
    void downloadVideo(const QString &title, const QString &thumbnailUrl, const QString &pageAddress);
    std::optional<QString> chooseSaveFile(const QString &title);
    DownloadRequest downloadRequest(const QString &path, const QString &pageAddress) const;
    HeldAnswer askToContinue(const QString &shownPath, qint64 held, qint64 total);
    void showHeld(qint64 held);
    void showDownloadEnd(const QString &path, const DownloadResult &result);
    void showTransferEnd(const QString &path, const DownloadResult &result);
    void showFailure(const QString &path, const QString &message);
    void showRunEnded();
    void failStart(const QString &message);
    void giveInputBack();
    void showError(const QString &message);
    QString savedFilePath() const;
    void createSaveDialog();
    void announceEnd(const QString &path, const QString &outcome, bool failed);

    void setGrowingText(QLabel *label, const QString &text);
    void fitLabels();

    void setBarMarquee(bool on);
    void setBarError(bool on);
    void setBarPosition(qint64 bytes);
    void fillBar();

    // DownloadView: the loop's state is mirrored in WorkedCount and MaxCount for the handlers.
    void starting(const DownloadStart &start) override;
    void reconnecting(const TransferState &state) override;
    void workBegin(const TransferState &state) override;
    void work(const TransferState &state, qint64 count) override;
    void problem(TransferProblem problem) override;
    void showCompleteTotal(qint64 total);
    void showProgress();

    MainWindowSetup m_setup;

    qint64 MaxCount = 0;
    QDateTime LastTime;
    qint64 LastCount = 0;
    QString FlvURL;
    bool IsClose = false;
    qint64 WorkedCount = 0;

    HttpClient HTTP{HttpProfile::Main};

    int m_barMax = 100; // the bar's range in its normal style
    int m_barPos = 0;
    int m_barShift = 0; // totals of 2 GiB and more are shifted into the bar's 32-bit range
    bool m_barMarquee = false;
    QPalette m_barNormalPalette;

    struct ProgressFigures {
        qint64 done = 0;
        qint64 speed = 0;
    };
    ProgressFigures m_progress;      // the newest figures handed to HTTPWork
    bool m_progressPending = false;  // not yet on the labels
    QTimer m_progressTimer;          // shows pending figures when no newer block comes

    QList<QLabel *> m_labelsToFit; // text changed, width not yet fitted to it
    bool m_fitQueued = false;

    QList<QUrl> m_bannerNavigations; // made before the browser was loaded
    bool m_bannerRequested = false;

    VideoDownload *m_download = nullptr; // from the save dialog's answer to the download's end
    struct ShownVideo {
        QString title;
        QString thumbnailUrl;
        QString path; // the chosen file as the window shows it
    };
    ShownVideo m_shown;         // of the download under way
    bool m_showingFile = false; // the file manager has been asked; the window closes after

    bool m_fetchingPage = false;
    bool m_closeAccepted = false;
};

extern TForm_Main *Form_Main;

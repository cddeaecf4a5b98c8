#pragma once

#include "desktop/DesktopBus.h"

#include <QElapsedTimer>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class QWidget;

// What the desktop hears of the window's download: progress on the launcher while data
// flows, and at the end a notice and an urgent launcher entry if the user is in another
// window. Also shows a saved file in its folder. Talks only through DesktopBus.
class DownloadDesktop final : public QObject {
    Q_OBJECT

public:
    explicit DownloadDesktop(QWidget *window);
    ~DownloadDesktop() override;

    // The bus to use; until one is set, the session bus is taken at first use.
    void setBus(std::unique_ptr<DesktopBus> bus);
    DesktopBus &bus();

    // Opens a folder as such, where no file manager shows the file in it.
    std::function<bool(const QUrl &)> openFolder;

    // Called for every received block, so it costs a clock reading unless a launcher update
    // is due (at most every kLauncherIntervalMs). total 0: not known, nothing to show.
    void progress(qint64 done, qint64 total)
    {
        if (m_sinceUpdate.isValid() && m_sinceUpdate.elapsed() < kLauncherIntervalMs)
            return;
        sendProgress(done, total);
    }
    // The download has ended with this outcome: progress hidden; if the window is not the
    // active one, the launcher entry asks for attention and the notice goes out.
    void ended(const DesktopNotice &notice);
    // The download has ended without anything to tell (the user closed the window).
    void stopped();

    // Shows the file selected in its folder, or opens the folder where no file manager
    // answers; then runs afterwards.
    void showInFolder(const QString &filePath, std::function<void()> then = {});

    static constexpr int kLauncherIntervalMs = 250;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sendProgress(qint64 done, qint64 total);
    void hideProgress(bool urgent);

    QWidget *m_window;
    std::unique_ptr<DesktopBus> m_bus;
    QElapsedTimer m_sinceUpdate;
    double m_progress = 0;
    bool m_progressShown = false;
    bool m_urgent = false;
};

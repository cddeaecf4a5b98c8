#include "app/Unit_Main.h"

#include "app/AddressDrop.h"
#include "app/AppTitle.h"
#include "app/MessageBox.h"
#include "app/SaveDialog.h"
#include "app/ScreenReaderTree.h"
#include "app/StartAddress.h"
#include "banner/BannerBrowser.h"
#include "banner/BannerLoader.h"
#include "desktop/DownloadDesktop.h"
#include "desktop/SaveFolder.h"
#include "download/DownloadMessages.h"
#include "download/FileAttributes.h"
#include "download/FormatSize.h"
#include "download/HeldAmount.h"
#include "download/OutputMessages.h"
#include "download/ProgressMath.h"
#include "download/SavedVideoNotice.h"
#include "download/TransferProblemText.h"
#include "page/PageAnalysis.h"
#include "page/PlayPageFetch.h"
#include "settings/IniFile.h"
#include "settings/ProxySettings.h"
#include "settings/SettingsPlace.h"
#include "settings/Unit_Setup.h"
#include "tavu_config.h"
#include "text/Trim.h"
#include "thumbnail/ThumbThread.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <utility>

TForm_Main *Form_Main = nullptr;

namespace {

// Blanks and control characters (codes up to 32) go from both ends; nothing else is touched.
QString trimAddress(const QString &text)
{
    return trimIf(text, [](QChar c) { return c.unicode() <= 32; });
}

// The title as the label shows it. Control characters, which a label would drop or stop
// at (a NUL ends the drawn text), appear as their visible pictures (U+2400 ...).
QString visibleTitle(const QString &title)
{
    QString shown = title;
    for (QChar &c : shown) {
        const char16_t u = c.unicode();
        if (u < 0x20)
            c = QChar(char16_t(0x2400 + u));
        else if (u == 0x7f)
            c = QChar(char16_t(0x2421));
    }
    return shown;
}

// The progress display changes at most 20 times a second: smooth for the bar, and still
// more often than anyone reads a changing number.
constexpr int kProgressFrameMs = 50;

} // namespace

TForm_Main::TForm_Main(const MainWindowSetup &setup, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_setup(setup)
{
    Form_Main = this;
    setupUi(this);
    setFixedSize(473, 271);
    setWindowTitle(kAppTitle);

    // The banner strip paints its own white background, not the window's.
    QPalette panelPalette = Panel1->palette();
    panelPalette.setColor(QPalette::Window, Qt::white);
    Panel1->setPalette(panelPalette);
    offerContentOnlyWithKeyboard(Panel1);

    m_barNormalPalette = ProgressBar1->palette();
    // The bar shows no text, yet formats its percentage on every new value: in the "C"
    // locale that costs no round trip to the system locale for every received block.
    ProgressBar1->setLocale(QLocale::c());
    // Read aloud as what it measures, not as a bare "progress bar".
    ProgressBar1->setAccessibleName(QStringLiteral("已完成"));

    HTTP.setConnectTimeout(120000);

    openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    now = [] { return QDateTime::currentDateTimeUtc(); };
    m_progressTimer.setSingleShot(true);
    connect(&m_progressTimer, &QTimer::timeout, this, &TForm_Main::showProgress);
    fileAttributes = ownFileAttributes;
    desktop = new DownloadDesktop(this);
    desktop->openFolder = [this](const QUrl &url) { return openUrl(url); };

    startAddress = new StartAddress(this, Edit1, Button1, [this] { return !m_closeAccepted; });
    new AddressDrop(Edit1);

    connect(Button1, &QPushButton::clicked, this, &TForm_Main::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm_Main::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm_Main::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm_Main::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm_Main::Button5Click);

    Edit1->setFocus();
    FormCreate();
}

TForm_Main::~TForm_Main()
{
    FormDestroy();
    if (Form_Main == this)
        Form_Main = nullptr;
}

void TForm_Main::FormCreate()
{
    setGrowingText(Label12, QStringLiteral(TAVU_VERSION));
    navigateBanner(QUrl(QStringLiteral("about:blank")));

    MyPath = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
    if (!MyPath.endsWith(QLatin1Char('/')))
        MyPath += QLatin1Char('/');

    // MyPath + "TavuVDL.ini", except for an installed copy (SettingsPlace.h).
    Ini = new IniFile(m_setup.settingsFile.isEmpty() ? openSettings(settingsPlaceOfThisProgram())
                                                     : IniFile(m_setup.settingsFile));

    navigateBanner(QUrl(m_setup.adPageUrl.isEmpty() ? QStringLiteral(TAVU_AD_PAGE_URL) : m_setup.adPageUrl));
}

void TForm_Main::FormDestroy()
{
    if (Ini)
        Ini->UpdateFile();
    delete Ini;
    Ini = nullptr;
}

void TForm_Main::FormCloseQuery(bool &CanClose)
{
    CanClose = true;
    if (!Running)
        return;
    const auto answer = showMessage(this, QMessageBox::Question,
                                    QStringLiteral("下载正在进行，现在退出文件将不完整。是否退出？"),
                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::No) {
        CanClose = false;
        return;
    }
    IsClose = true;
    if (m_download)
        m_download->stop();
    HTTP.Disconnect();
}

void TForm_Main::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    // A page fetch under way is abandoned rather than finished behind a closed window.
    m_closeAccepted = true;
    if (m_fetchingPage)
        HTTP.Disconnect();
    event->accept();
}

void TForm_Main::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (event->modifiers() & ~Qt::KeypadModifier)
            break;
        // A focused button takes Enter for itself; anywhere else it is the default button's.
        if (auto *focused = qobject_cast<QPushButton *>(focusWidget()); focused && focused->isEnabled())
            focused->click();
        else
            Button1->click();
        return;
    case Qt::Key_Escape:
        if (event->modifiers() != Qt::NoModifier)
            break;
        Button5->click();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void TForm_Main::WebBrowser1DocumentComplete()
{
    if (WebBrowser1)
        WebBrowser1->styleDocument();
}

// ---- Banner ----------------------------------------------------------------------------

// Until the browser is there, navigations wait in their order.
void TForm_Main::navigateBanner(const QUrl &url)
{
    if (WebBrowser1)
        WebBrowser1->navigate(url);
    else
        m_bannerNavigations.append(url);
}

// The web engine takes most of a second to load and start; the window is usable before it.
void TForm_Main::loadBanner()
{
    loadBannerBrowser(Panel1, [this](BannerBrowser *browser) {
        if (!browser || WebBrowser1) {
            delete browser;
            return; // no banner module: the strip stays empty, everything else works
        }
        WebBrowser1.reset(browser);
        QWidget *view = WebBrowser1->widget();
        view->setGeometry(0, 0, Panel1->width(), Panel1->height());
        view->show();
        WebBrowser1->setDocumentCompleteHandler([this] { WebBrowser1DocumentComplete(); });
        for (const QUrl &url : std::exchange(m_bannerNavigations, {}))
            WebBrowser1->navigate(url);
    });
}

// ---- Addresses handed over at start --------------------------------------------------

void TForm_Main::takeStartAddress(const QString &address)
{
    startAddress->take(address);
}

// ---- Bottom row ------------------------------------------------------------------------

void TForm_Main::Button2Click()
{
    TForm_Setup dlg(this);
    dlg.exec();
}

QString TForm_Main::savedFilePath() const
{
    return SaveDialog1 ? SaveDialog1->selectedFiles().value(0) : QString();
}

void TForm_Main::createSaveDialog()
{
    // Made when first needed: the dialog with its file system model costs tens of milliseconds,
    // which at start would come before the window could show.
    SaveDialog1 = new SaveDialog(this, QStringLiteral("保存到..."));
    SaveDialog1->offersToContinue = [this](const QString &path) {
        return ::offersToContinue(path, FlvURL, fileAttributes);
    };
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    SaveDialog1->setNameFilters({QStringLiteral("FLV视频文件(*.flv)"), QStringLiteral("所有文件(*.*)")});
    SaveDialog1->setDefaultSuffix(QStringLiteral("flv"));
    // The first dialog opens in Downloads; later ones stay where the user went.
    SaveDialog1->setDirectory(initialSaveFolder());
}

void TForm_Main::Button3Click()
{
    const QString path = savedFilePath();
    if (!path.isEmpty())
        openUrl(QUrl::fromLocalFile(path));
    close();
}

// The file manager shows the file selected in its folder; without one, the folder opens.
void TForm_Main::Button4Click()
{
    const QString path = savedFilePath();
    if (path.isEmpty()) {
        close();
        return;
    }
    if (std::exchange(m_showingFile, true))
        return;
    desktop->showInFolder(path, [this] { close(); });
}

void TForm_Main::Button5Click()
{
    close();
}

// ---- Growing labels --------------------------------------------------------------------

// Labels that grow to the right with their text, keeping their left edge and height. The
// text is set at once; measuring it (a text layout, about as dear as painting it) waits until
// the window is about to paint, or the next pass of the event loop, so that a label whose
// text changes with every frame of the progress display is measured once per paint.
void TForm_Main::setGrowingText(QLabel *label, const QString &text)
{
    label->setText(text);
    if (!m_labelsToFit.contains(label))
        m_labelsToFit.append(label);
    if (!m_fitQueued) {
        m_fitQueued = true;
        QMetaObject::invokeMethod(this, &TForm_Main::fitLabels, Qt::QueuedConnection);
    }
}

void TForm_Main::fitLabels()
{
    m_fitQueued = false;
    for (QLabel *label : std::exchange(m_labelsToFit, {}))
        label->resize(label->sizeHint().width(), label->height());
}

bool TForm_Main::event(QEvent *event)
{
    // The banner is loaded once the window has been painted for the first time.
    if (event->type() == QEvent::Paint && !m_bannerRequested) {
        m_bannerRequested = true;
        QTimer::singleShot(0, this, &TForm_Main::loadBanner);
    }
    // Every paint of the window, the immediate ones included, starts here: no frame ever
    // shows a label at the width of its previous text.
    if (event->type() == QEvent::UpdateRequest && !m_labelsToFit.isEmpty())
        fitLabels();
    return QWidget::event(event);
}

// ---- Progress bar ----------------------------------------------------------------------

void TForm_Main::setBarMarquee(bool on)
{
    m_barMarquee = on;
    if (on) {
        ProgressBar1->setRange(0, 0);
        return;
    }
    // A range of 0..0 is Qt's busy indicator, so an unknown total keeps a range of one step.
    ProgressBar1->setRange(0, qMax(m_barMax, 1));
    ProgressBar1->setValue(qBound(0, m_barPos, ProgressBar1->maximum()));
}

void TForm_Main::setBarError(bool on)
{
    if (!on) {
        ProgressBar1->setPalette(m_barNormalPalette);
        return;
    }
    QPalette red = m_barNormalPalette;
    red.setColor(QPalette::Highlight, QColor(0xd0, 0x20, 0x20));
    ProgressBar1->setPalette(red);
}

void TForm_Main::setBarPosition(qint64 bytes)
{
    m_barPos = ProgressMath::barValue(bytes, m_barShift);
    if (m_barMarquee)
        return;
    const int value = qBound(0, m_barPos, ProgressBar1->maximum());
    if (value == ProgressBar1->value())
        return;
    // QProgressBar paints at once, and the whole window with it, whenever a new value moves
    // it by a pixel; here it is painted with the labels, at the window's next paint.
    ProgressBar1->setUpdatesEnabled(false);
    ProgressBar1->setValue(value);
    ProgressBar1->setUpdatesEnabled(true);
}

void TForm_Main::fillBar()
{
    m_barPos = qMax(m_barMax, 1);
    setBarMarquee(false);
}

// ---- Start action ----------------------------------------------------------------------

void TForm_Main::showError(const QString &message)
{
    showMessage(this, QMessageBox::Critical, message);
}

void TForm_Main::giveInputBack()
{
    setBarMarquee(false);
    Edit1->setEnabled(true);
    Edit1->setFocus();
    Button1->setEnabled(true);
}

void TForm_Main::failStart(const QString &message)
{
    showError(message);
    giveInputBack();
}

void TForm_Main::Button1Click()
{
    // Disabling the focused address box would hand the focus on to the next button, "关闭"
    // among them, and a second Enter would then close the window. The progress bar takes no
    // keys, so Enter reaches the window, whose default button is disabled while a run lasts.
    ProgressBar1->setFocus();
    Button1->setEnabled(false);
    setBarMarquee(true);
    Edit1->setEnabled(false);

    const QString address = trimAddress(Edit1->text());
    if (address.isEmpty()) {
        failStart(QStringLiteral("必须输入视频地址"));
        return;
    }

    ApplyProxySettings(*Ini, HTTP);
    HTTP.OnWorkBegin = nullptr;
    HTTP.OnWork = nullptr;
    HTTP.clearCustomHeaders();

    m_fetchingPage = true;
    const PlayPage page = fetchPlayPage(HTTP, address, QStringLiteral(TAVU_VIDEO_SERVER_HOST));
    m_fetchingPage = false;
    if (m_closeAccepted)
        return;
    if (page.outcome != PlayPageOutcome::Ok) {
        failStart(playPageMessage(page.outcome));
        return;
    }

    FlvURL = page.info.flvUrl;
    downloadVideo(page.info.title, page.info.thumbnailUrl, address);
}

// The chosen file is this video's unfinished download: continue it, start again, or leave it.
HeldAnswer TForm_Main::askToContinue(const QString &shownPath, qint64 held, qint64 total)
{
    const QString amount = heldAmountText(held, total);
    // The answer that throws the held bytes away takes Alt with its key or a click, never a
    // letter typed alone.
    const auto answer = showChoice(
        this,
        QStringLiteral("文件 ") + shownPath + QStringLiteral(" 是此视频未完成的下载，") + amount
            + QStringLiteral("是否从中断处继续下载？选择“重新下载”将替换该文件。"),
        {{QMessageBox::Yes, QStringLiteral("继续下载(&C)")},
         {QMessageBox::No, QStringLiteral("重新下载(&R)"), MnemonicKey::WithAltOnly},
         {QMessageBox::Cancel, QStringLiteral("取消")}},
        QMessageBox::Yes, QMessageBox::Cancel);
    switch (answer) {
    case QMessageBox::Yes:
        return HeldAnswer::Continue;
    case QMessageBox::No:
        return HeldAnswer::Restart;
    default:
        return HeldAnswer::Cancel;
    }
}

// A continued download shows what the file holds from the first moment.
void TForm_Main::showHeld(qint64 held)
{
    showProgress();
    WorkedCount = held;
    setBarPosition(held);
    setGrowingText(Label11, ProgressMath::completedText(held, MaxCount));
}

// Second half of the start action: the save dialog, the question, the download, its end.
void TForm_Main::downloadVideo(const QString &title, const QString &thumbnailUrl, const QString &pageAddress)
{
    const std::optional<QString> path = chooseSaveFile(title);
    if (!path) {
        giveInputBack();
        return;
    }
    m_shown = {title, thumbnailUrl, QDir::toNativeSeparators(*path)};
    VideoDownload download(HTTP, downloadRequest(*path, pageAddress));
    m_download = &download;
    DownloadResult result = download.run(*this);
    if (result.outcome == DownloadOutcome::NeedsAnswer)
        result = download.run(*this, askToContinue(m_shown.path, result.held, result.total));
    m_download = nullptr;
    showDownloadEnd(*path, result);
}

std::optional<QString> TForm_Main::chooseSaveFile(const QString &title)
{
    if (!SaveDialog1)
        createSaveDialog();
    SaveDialog1->selectFile(proposedFileName(title));
    if (SaveDialog1->exec() != QDialog::Accepted)
        return std::nullopt;
    return savedFilePath();
}

DownloadRequest TForm_Main::downloadRequest(const QString &path, const QString &pageAddress) const
{
    DownloadRequest request;
    request.path = path;
    request.pageAddress = pageAddress;
    request.videoUrl = FlvURL;
    // The dialog did not ask before replacing a file it expected to be continued; one that
    // changed in the meantime is not replaced unasked.
    request.otherContent = SaveDialog1->skippedReplaceQuestion() ? OtherContent::Keep : OtherContent::Replace;
    request.transfer = transferOptions;
    request.attributes = fileAttributes;
    return request;
}

// The answer is settled and the first request comes next: the window shows the video.
void TForm_Main::starting(const DownloadStart &start)
{
    Running = true;
    // The label is cut off at 277 pixels anyway; a page with a megabyte-long title must not
    // make every repaint of the window lay out all of it.
    Label7->setText(visibleTitle(m_shown.title.left(1000)));
    Label8->setText(m_shown.path);
    m_barPos = 0;
    setBarMarquee(false);

    startThumbThread(m_shown.thumbnailUrl, Ini->path(), Image1);

    WorkedCount = 0;
    MaxCount = 0;
    IsClose = false;
    if (start.continuing) {
        if (start.total > 0)
            HTTPWorkBegin(start.total); // the total is known before any answer
        showHeld(start.held);
    }
}

void TForm_Main::showDownloadEnd(const QString &path, const DownloadResult &result)
{
    switch (result.outcome) {
    case DownloadOutcome::NeedsAnswer:
    case DownloadOutcome::Cancelled:
    case DownloadOutcome::Refused:
        giveInputBack(); // file and record as they were
        return;
    case DownloadOutcome::OpenFailed:
        failStart(outputOpenMessage(result.open, m_shown.path));
        return;
    case DownloadOutcome::FileChanged:
        failStart(changedWhileAskedMessage(m_shown.path));
        return;
    default:
        showTransferEnd(path, result);
        return;
    }
}

void TForm_Main::showTransferEnd(const QString &path, const DownloadResult &result)
{
    IsClose = true;
    WorkedCount = result.fileSize;
    // A confirmed close ends the download without a word; the window is gone by now.
    const QString failure = m_closeAccepted ? QString()
                                            : downloadFailure(result, transferOptions.passesWithoutGrowth);
    QString notice; // on what a complete download saved, shown once it has ended
    if (!m_closeAccepted && result.outcome == DownloadOutcome::Complete) {
        if (result.total != MaxCount)
            showCompleteTotal(result.total);
        notice = savedVideoNotice(result.flv, m_shown.path, result.fileSize);
    }
    if (!failure.isEmpty())
        showFailure(path, QStringLiteral("下载文件 ") + m_shown.path + failure);
    showRunEnded();
    // A complete download whose video was found damaged, or a page, is announced in the words
    // of its warning; the warning itself is a notice, not a failure: the file stays and the
    // controls are as after any completion.
    if (failure.isEmpty() && !m_closeAccepted && result.outcome == DownloadOutcome::Complete)
        announceEnd(path, notice.isEmpty() ? Label5->text() + QLatin1Char(' ') + Label11->text() : notice,
                    false);
    else if (failure.isEmpty())
        desktop->stopped();
    if (!notice.isEmpty())
        showMessage(this, QMessageBox::Warning, notice);
}

void TForm_Main::showFailure(const QString &path, const QString &message)
{
    announceEnd(path, message, true); // before the box, which waits for the user
    showError(message);
    Edit1->setEnabled(true);
    Edit1->setFocus();
    Running = false;
    Button1->setEnabled(true);
}

void TForm_Main::showRunEnded()
{
    showProgress();
    setGrowingText(Label10, QStringLiteral("0 字节/秒"));
    Running = false;
    fillBar();
    Button3->setEnabled(true);
    Button4->setEnabled(true);
}

void TForm_Main::announceEnd(const QString &path, const QString &outcome, bool failed)
{
    desktop->ended({QFileInfo(path).fileName(), outcome, failed, path});
}

// ---- Progress display ------------------------------------------------------------------

// The loop hands over the download's total (0 while unknown); it is shown once it is known.
void TForm_Main::HTTPWorkBegin(qint64 AWorkCountMax)
{
    if (MaxCount == 0) {
        m_barShift = ProgressMath::barShift(AWorkCountMax);
        m_barMax = ProgressMath::barValue(AWorkCountMax, m_barShift);
        setBarMarquee(false);
        setGrowingText(Label9, FormatSize(AWorkCountMax));
        MaxCount = AWorkCountMax;
    }
    setBarError(false);
    LastTime = now();
    LastCount = 0;
}

void TForm_Main::HTTPWork(qint64 AWorkCount)
{
    const qint64 done = WorkedCount + AWorkCount;
    desktop->progress(done, MaxCount);

    const QDateTime current = now();
    const double seconds = LastTime.msecsTo(current) / 1000.0;
    const qint64 bytes = AWorkCount - LastCount;
    if (seconds >= 10) {
        LastTime = current;
        LastCount = AWorkCount;
    }
    m_progress = {done, ProgressMath::speed(bytes, seconds)};
    m_progressPending = true;
    // Blocks arrive hundreds of times a second on a fast line, and in bursts on a throttled
    // one; each change of a label or the bar is a layout, a paint and, with a screen reader,
    // an accessibility event. So the figures are shown a frame after the first block that
    // brought them: the newest of a whole burst at once. The last block of a download is
    // shown at once.
    if (MaxCount > 0 && done >= MaxCount)
        showProgress();
    else if (!m_progressTimer.isActive())
        m_progressTimer.start(kProgressFrameMs);
}

// Puts the newest figures handed to HTTPWork on the labels and the bar, if they do not show
// them yet. Whatever else writes to those controls calls this first, so that a frame's
// figures never arrive after (and over) a later message.
void TForm_Main::showProgress()
{
    m_progressTimer.stop();
    if (!m_progressPending)
        return;
    m_progressPending = false;
    setBarPosition(m_progress.done);
    setGrowingText(Label10, ProgressMath::speedText(m_progress.speed));
    setGrowingText(Label11, ProgressMath::completedText(m_progress.done, MaxCount));
}

// The server said the whole file has the size we hold, which the first answer had announced
// otherwise: the labels show the size that is on disk.
void TForm_Main::showCompleteTotal(qint64 total)
{
    showProgress();
    MaxCount = total;
    setGrowingText(Label9, FormatSize(total));
    setGrowingText(Label11, ProgressMath::completedText(total, total));
}

void TForm_Main::problem(TransferProblem problem)
{
    const QString text = transferProblemText(problem);
    if (text.isEmpty())
        return;
    showProgress();
    setBarError(true);
    setGrowingText(Label10, text);
}

void TForm_Main::reconnecting(const TransferState &state)
{
    showProgress();
    WorkedCount = state.offset;
    setBarError(true);
    setGrowingText(Label10, QStringLiteral("异常中断，重新连接……"));
}

void TForm_Main::workBegin(const TransferState &state)
{
    WorkedCount = state.offset;
    HTTPWorkBegin(state.total);
}

// The offset is the same for a whole body; workBegin has mirrored it already.
void TForm_Main::work(const TransferState &, qint64 count)
{
    HTTPWork(count);
}

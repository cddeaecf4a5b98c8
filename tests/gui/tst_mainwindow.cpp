#include "app/AppStartup.h"
#include "app/AppTitle.h"
#include "app/ClipboardReader.h"
#include "app/QtClipboardReader.h"
#include "app/StartAddress.h"
#include "app/Unit_Main.h"
#include "app/X11ClipboardReader.h"
#include "banner/Banner.h"
#include "banner/BannerBrowser.h"
#include "desktop/DownloadDesktop.h"
#include "download/DownloadRecord.h"
#include "download/FileAttributes.h"
#include "download/FormatSize.h"
#include "settings/IniFile.h"
#include "tavu_config.h"

#include "ActOnce.h"
#include "FlvBytes.h"
#include "MemoryAttributes.h"
#include "PlayPage.h"
#include "ProxyEnvironment.h"
#include "ScriptedServer.h"
#include "TestBytes.h"
#include "TestJpegs.h"
#include "WindowProgress.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

void prepareEnvironment()
{
    prepareWebEngineEnvironment();
    // Every request of these tests goes through the scripted server as the configured proxy;
    // proxies of the machine must not take part.
    clearProxyEnvironment();
}
Q_CONSTRUCTOR_FUNCTION(prepareEnvironment)

const QByteArray kPageHost = "www.tavu.example";

QByteArray videoHost()
{
    return QByteArray(TAVU_VIDEO_SERVER_HOST).replace("%d", "7");
}

const QByteArray kVideoPath = "/up/flv/2009/03/15/a1b2c3.flv";
const QByteArray kThumbPath = "/up/thumb/2009/03/15/a1b2c3.jpg";

QByteArray playPage(const QByteArray &title, bool withTitle = true, bool withSelector = true)
{
    QByteArray body;
    if (withTitle)
        body += playPageTitle(title, "video");
    if (withSelector)
        body += playPageSelector("http://" + videoHost() + "/up/thumb/2009/03/15/TavuUT_a1b2c3.gif",
                                 "<option>1</option>");
    return htmlPage(body, "<meta charset=\"gb2312\">");
}

QString videoAddress()
{
    return QString::fromLatin1("http://" + videoHost() + kVideoPath);
}

// The download record on the file at path; none where there is none or it cannot be read.
std::optional<DownloadRecord> recordOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readDownloadRecord(FdFileAttributes(file.handle()));
}

// Whether files in dir can carry user attributes.
bool keepsAttributes(const QString &dir)
{
    QFile file(dir + QStringLiteral("/probe"));
    if (!file.open(QIODevice::ReadWrite))
        return false;
    FdFileAttributes attributes(file.handle());
    const bool kept = attributes.set("user.tavu.probe", "1") == AttributeStatus::Ok;
    file.remove();
    return kept;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The message of a download stopped because the server's file changed.
QString changedMessage(const QString &path)
{
    return QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path)
           + QStringLiteral(" 失败：服务器上的文件已经改变，已下载的部分与它不再相符，请重新开始下载。");
}

// Answers the modal windows that come up while an action runs, in the order expected. Runs
// from a timer, so it acts inside whatever nested loop the window is in. A modal window that
// no step expects is recorded and dismissed, so that a wrong turn fails the test instead of
// hanging it. Qt never fires a timer again while its slot runs, so a step whose answer opens
// another modal window (the save dialog's overwrite question) must answer through a queued
// call.
class ModalScript final : public QObject {
public:
    using Step = std::function<bool(QWidget *)>; // false: not the window this step expects

    ModalScript()
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalScript::poll);
        m_timer.start(20);
    }

    void then(Step step) { m_steps.append(std::move(step)); }

    // Every step has run and nothing unexpected came up.
    bool finished() const { return m_next == m_steps.size() && m_unexpected.isEmpty(); }
    QStringList unexpected() const { return m_unexpected; }
    int stepsDone() const { return m_next; }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        m_handled.removeAll(nullptr);
        if (m_handled.contains(modal)) // answered, on its way out
            return;
        m_handled.append(modal);
        if (m_next < m_steps.size() && m_steps[m_next](modal)) {
            ++m_next;
            return;
        }
        dismiss(modal);
    }

    void dismiss(QWidget *modal)
    {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            m_unexpected << QStringLiteral("message box: ") + box->text();
            if (QAbstractButton *button = box->escapeButton())
                button->click();
            else
                box->reject();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            m_unexpected << QStringLiteral("dialog: ") + dialog->windowTitle();
            dialog->reject();
        } else {
            m_unexpected << QStringLiteral("window: ") + modal->windowTitle();
            modal->close();
        }
    }

    QTimer m_timer;
    QList<Step> m_steps;
    qsizetype m_next = 0;
    QStringList m_unexpected;
    QList<QPointer<QWidget>> m_handled;
};

struct BoxSeen {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool edit1Enabled = true;
    bool button1Enabled = true;
    bool barMarquee = false;
    bool running = false;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString yesText;
    QMap<QMessageBox::StandardButton, QString> buttonTexts;
    QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;
    Qt::TextFormat textFormat = Qt::AutoText;
    QString label10;
};

// How a message box is answered without one of its buttons.
enum class Dismiss { EscapeKey, CloseBox };

struct SaveSeen {
    QString title;
    QString proposedName;
    QString folder; // where the dialog opened
    QStringList filters;
    QString defaultSuffix;
    bool acceptSave = false;
    bool confirmsOverwrite = false;
};

// What a drag and drop at the middle of target shows, sent to the window as the platform
// sends it, so that Qt picks the widget that takes it; the first move is answered like the
// enter, as on the screen.
struct DragSeen {
    bool entered = false; // the cursor shows the drop would be taken
    bool moved = false;
    bool dropped = false;
};

DragSeen dragAndDrop(QWidget *target, const QMimeData &data)
{
    QWidget *window = target->window();
    QWindow *handle = window->windowHandle();
    const QPoint at = target->mapTo(window, target->rect().center());
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    DragSeen seen;
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &enter);
    seen.entered = enter.isAccepted();
    QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(seen.entered);
    QCoreApplication::sendEvent(handle, &move);
    seen.moved = move.isAccepted();
    QDropEvent drop(at, offered, &data, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &drop);
    seen.dropped = drop.isAccepted();
    return seen;
}

// Waits until the application has activated window (its WindowActivate event sent). Qt's
// Wayland client cannot ask for activation: the compositor activates a window as it maps, and
// the one below when the top one goes; there qWaitForWindowActive only waits for exposure, and
// isActiveWindow() holds as soon as the keyboard enters, a round trip before the event.
bool waitForActive(QWidget *window)
{
    return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; }, 10000);
}

std::unique_ptr<QMimeData> linkDrop(const QString &address)
{
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/uri-list"), address.toUtf8() + "\r\n");
    data->setText(address);
    return data;
}

std::unique_ptr<QMimeData> textDrop(const QString &text)
{
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    return data;
}

// A clipboard that answers when the test says so, counting how often it is asked.
class HeldClipboard final : public ClipboardReader {
public:
    void read(Answer answer) override
    {
        ++reads;
        m_answer = std::move(answer);
    }
    void answer(const QString &text) { std::exchange(m_answer, {})(text); }

    int reads = 0;

private:
    Answer m_answer;
};

// The real clipboard, counting the questions and the answers.
class CountedClipboard final : public ClipboardReader {
public:
    explicit CountedClipboard(std::unique_ptr<ClipboardReader> real) : m_real(std::move(real)) {}
    void read(Answer answer) override
    {
        ++reads;
        m_real->read([this, answer = std::move(answer)](const QString &text) {
            ++answers;
            answer(text);
        });
    }

    int reads = 0;
    int answers = 0;

private:
    std::unique_ptr<ClipboardReader> m_real;
};

// Another X client that takes the clipboard and then, like a program that copied and hung,
// never answers a request for it.
class SilentClipboardOwner final {
public:
    SilentClipboardOwner()
    {
        int screenNumber = 0;
        m_c = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        const xcb_window_t window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "CLIPBOARD";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, sizeof name - 1, name), nullptr);
        if (!atom)
            return;
        xcb_set_selection_owner(m_c, window, atom->atom, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
            m_c, xcb_get_selection_owner(m_c, atom->atom), nullptr);
        m_owns = owner && owner->owner == window;
        free(owner);
        free(atom);
    }
    ~SilentClipboardOwner() { xcb_disconnect(m_c); } // the clipboard is empty again
    bool owns() const { return m_owns; }

private:
    xcb_connection_t *m_c = nullptr;
    bool m_owns = false;
};

// The client messages of another X client to this process, seen as they are handled.
class ClientMessages final : public QAbstractNativeEventFilter {
public:
    ClientMessages() { qApp->installNativeEventFilter(this); }
    ~ClientMessages() override { qApp->removeNativeEventFilter(this); }
    QList<quint32> seen; // their types

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if (eventType == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE)
            seen.append(static_cast<const xcb_client_message_event_t *>(message)->type);
        return false;
    }
};

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// Another X client begins a drag over window, as the XDND protocol begins one: the message
// XdndEnter, from a source with no types to offer. Then a message of no meaning, after which
// the XdndEnter has been handled: its type is returned (0 when the display failed).
quint32 sendXdndEnter(QWindow *window)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const auto disconnect = qScopeGuard([c] { xcb_disconnect(c); });
    if (xcb_connection_has_error(c))
        return 0;
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window->winId());
    message.type = internAtom(c, "XdndEnter");
    message.data.data32[0] = xcb_generate_id(c); // the source: a window of no one
    message.data.data32[1] = 5u << 24;           // protocol version 5, no type list
    xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
    message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window->winId());
    message.type = internAtom(c, "_TAVU_TEST_AFTER");
    xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // both sent before we go
    return message.type;
}

} // namespace

class tst_MainWindow final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialState();
    void startUpWritesNothing();
    void keyboard_data();
    void keyboard();
    void enterDuringARun_data();
    void enterDuringARun();
    void mnemonics();
    void closingRule_data();
    void closingRule();
    void startFailures_data();
    void startFailures();
    void download_data();
    void download();
    void openButtons_data();
    void openButtons();
    void videoErrorThenSecondStart();
    void videoServerUnreachable();
    void saveDialogCancelled();
    void saveDialogFolder_data();
    void saveDialogFolder();
    void outputFileNotCreated_data();
    void outputFileNotCreated();
    void closeDuringTransfer_data();
    void closeDuringTransfer();
    void closeWhilePageLoads();
    void settingsDuringDownload();
    void progressAcrossResume();
    void speedWindow();
    void hugeAndUnknownTotals();
    void progressOncePerFrame();
    void messageAfterHeldFigures();
    void outsideTextIsPlain();
    void serverFileChanged();
    void disagreeingLengthsAreNoEnd();
    void savedFileGone_data();
    void savedFileGone();
    void writeRefusedNotice();
    void continueChosenFile_data();
    void continueChosenFile();
    void continueAfterClosedWindow_data();
    void continueAfterClosedWindow();
    void fileChangedWhileAsked_data();
    void fileChangedWhileAsked();
    void questionKeys_data();
    void questionKeys();
    void fileGoneWhileRunning();
    void secondWindowOnTheSameFile();
    void savedVideoChecks_data();
    void savedVideoChecks();
    void nothingToSave_data();
    void nothingToSave();
    void otherCopyJoinedAtResume();

    // Addresses handed over from outside.
    void startAddress_data();
    void startAddress();
    void dropOnAddressBox_data();
    void dropOnAddressBox();
    void dropRefusedWhileBusyAndAfter();
    void dropOnBannerRefused();
    void dragJudgedOnItsOwn_data();
    void dragJudgedOnItsOwn();
    void clipboardAtStart_data();
    void clipboardAtStart();
    void silentClipboardOwner();
    void enterBeforeClipboardAnswer_data();
    void enterBeforeClipboardAnswer();

private:
    bool openWindow(const MainWindowSetup &setup);
    bool openWindow() { return openWindow({m_iniPath, QStringLiteral("about:blank")}); }

    void serveSite(const QByteArray &title, std::function<ScriptedReply(const RecordedRequest &)> video);
    QList<RecordedRequest> videoRequests() const;

    // Steps for ModalScript.
    ModalScript::Step answerBox(BoxSeen *seen, QMessageBox::StandardButton button = QMessageBox::Ok);
    ModalScript::Step dismissBox(BoxSeen *seen, Dismiss how);
    void see(QMessageBox *box, BoxSeen *seen) const;
    ModalScript::Step answerSave(SaveSeen *seen, const QString &path);
    // Presses "开始", saves to path and answers the one message box that follows; returns
    // what went wrong with that script (empty when it ran through).
    QString startThenAnswerBox(const QString &path, BoxSeen *box);
    // A new window downloads the scripted site's good play page into path; the one message box
    // that follows is answered.
    QString downloadGoodPageThenAnswerBox(const QString &path, BoxSeen *box);

    bool barIsRed() const;
    // A window whose speed display reads m_clock, which starts at kClockStart.
    bool openWindowOnTestClock();
    static inline const QDateTime kClockStart = QDateTime::fromSecsSinceEpoch(1700000000).toUTC();
    QDateTime m_clock;

    QTemporaryDir m_dir;
    QString m_iniPath;
    ScriptedServer m_server;
    QByteArray m_jpeg;
    std::unique_ptr<TForm_Main> m_window;
};

void tst_MainWindow::initTestCase()
{
    setUpApplication(*qApp);
    QLocale::setDefault(QLocale::c());
    QVERIFY(m_dir.isValid());
    QVERIFY(m_server.start());
    m_jpeg = solidJpeg({160, 120}, QColor(30, 120, 200));
    QVERIFY(!m_jpeg.isEmpty());

    m_iniPath = m_dir.filePath(QStringLiteral("TavuVDL.ini"));
    QFile ini(m_iniPath);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(
        QStringLiteral("[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort=%1\r\n").arg(m_server.port()).toUtf8());
}

void tst_MainWindow::init()
{
    m_server.setHandler({});
    m_server.clearRequests();
}

void tst_MainWindow::cleanup()
{
    m_window.reset();
}

bool tst_MainWindow::openWindow(const MainWindowSetup &setup)
{
    m_window = std::make_unique<TForm_Main>(setup);
    // No session bus: these tests never reach the desktop of whoever runs them.
    m_window->desktop->setBus(std::make_unique<DesktopBus>(QDBusConnection(QStringLiteral("no bus"))));
    m_window->show();
    m_window->activateWindow(); // there is no window manager under Xvfb to do it
    return QTest::qWaitForWindowActive(m_window.get());
}

void tst_MainWindow::serveSite(const QByteArray &title,
                               std::function<ScriptedReply(const RecordedRequest &)> video)
{
    const QByteArray jpeg = m_jpeg;
    const QByteArray host = videoHost();
    m_server.setHandler([=](const RecordedRequest &request) {
        const QByteArray path = request.path();
        if (request.host() == kPageHost) {
            if (path == "/play/good")
                return ScriptedReply::ok(playPage(title));
            if (path == "/play/no-title")
                return ScriptedReply::ok(playPage(title, false, true));
            if (path == "/play/no-selector")
                return ScriptedReply::ok(playPage(title, true, false));
        } else if (request.host() == host) {
            if (path == kThumbPath)
                return ScriptedReply::ok(jpeg, {{"Content-Type", "image/jpeg"}});
            if (path == kVideoPath && video)
                return video(request);
        }
        return ScriptedReply::status(404, "not here");
    });
}

QList<RecordedRequest> tst_MainWindow::videoRequests() const
{
    QList<RecordedRequest> result;
    for (const RecordedRequest &request : m_server.requests()) {
        if (request.path() == kVideoPath)
            result << request;
    }
    return result;
}

ModalScript::Step tst_MainWindow::answerBox(BoxSeen *seen, QMessageBox::StandardButton button)
{
    return [this, seen, button](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return false;
        see(box, seen);
        QAbstractButton *answer = box->button(button);
        if (!answer)
            return false;
        answer->click();
        return true;
    };
}

ModalScript::Step tst_MainWindow::dismissBox(BoxSeen *seen, Dismiss how)
{
    return [this, seen, how](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box)
            return false;
        see(box, seen);
        if (how == Dismiss::EscapeKey)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close(); // what the window manager's close box asks for
        return true;
    };
}

void tst_MainWindow::see(QMessageBox *box, BoxSeen *seen) const
{
    seen->text = box->text();
    seen->title = box->windowTitle();
    seen->icon = box->icon();
    seen->edit1Enabled = m_window->Edit1->isEnabled();
    seen->button1Enabled = m_window->Button1->isEnabled();
    seen->barMarquee = m_window->ProgressBar1->maximum() == 0;
    seen->running = m_window->Running;
    seen->textFormat = box->textFormat();
    seen->label10 = m_window->Label10->text();
    seen->buttons = box->standardButtons();
    if (QPushButton *def = box->defaultButton())
        seen->defaultButton = box->standardButton(def);
    if (QAbstractButton *yes = box->button(QMessageBox::Yes))
        seen->yesText = yes->text();
    for (QAbstractButton *button : box->buttons())
        seen->buttonTexts.insert(box->standardButton(button), button->text());
    if (QAbstractButton *escape = box->escapeButton())
        seen->escapeButton = box->standardButton(escape);
}

ModalScript::Step tst_MainWindow::answerSave(SaveSeen *seen, const QString &path)
{
    return [seen, path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return false;
        seen->title = dialog->windowTitle();
        seen->proposedName = QFileInfo(dialog->selectedFiles().value(0)).fileName();
        seen->folder = dialog->directory().absolutePath();
        seen->filters = dialog->nameFilters();
        seen->defaultSuffix = dialog->defaultSuffix();
        seen->acceptSave = dialog->acceptMode() == QFileDialog::AcceptSave;
        seen->confirmsOverwrite = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            // The user types the full path into the name box (selectFile() leaves a focused
            // name box alone).
            auto *nameBox = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            if (!nameBox)
                return false;
            nameBox->setText(path);
            // QFileDialog's own check, which may ask before overwriting.
            QMetaObject::invokeMethod(
                dialog, [dialog] { static_cast<QDialog *>(dialog)->accept(); }, Qt::QueuedConnection);
        }
        return true;
    };
}

QString tst_MainWindow::startThenAnswerBox(const QString &path, BoxSeen *box)
{
    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, path));
    script.then(answerBox(box));
    QTest::mouseClick(m_window->Button1, Qt::LeftButton);
    if (script.finished())
        return {};
    return QStringLiteral("modal script did not run through: ") + script.unexpected().join(u'\n');
}

QString tst_MainWindow::downloadGoodPageThenAnswerBox(const QString &path, BoxSeen *box)
{
    if (!openWindow())
        return QStringLiteral("the window did not show");
    m_window->Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    return startThenAnswerBox(path, box);
}

bool tst_MainWindow::barIsRed() const
{
    const QColor chunk = m_window->ProgressBar1->palette().color(QPalette::Highlight);
    return chunk.red() > 150 && chunk.green() < 80 && chunk.blue() < 80;
}

// ---- Window at start ---------------------------------------------------------------------

void tst_MainWindow::initialState()
{
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;

    QCOMPARE(w.windowTitle(), QStringLiteral("Tavu视频下载器"));
    QCOMPARE(w.size(), QSize(473, 271));
    QCOMPARE(w.minimumSize(), QSize(473, 271));
    QCOMPARE(w.maximumSize(), QSize(473, 271));
    QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));

    QCOMPARE(w.focusWidget(), w.Edit1); // focused as soon as the window is active again
    QVERIFY(w.Edit1->text().isEmpty());
    QVERIFY(w.Label7->text().isEmpty());
    QVERIFY(w.Label8->text().isEmpty());
    QCOMPARE(w.Label9->text(), QStringLiteral("0 字节"));
    QCOMPARE(w.Label10->text(), QStringLiteral("0 字节/秒"));
    QCOMPARE(w.Label11->text(), QStringLiteral("0 字节 (0%)"));
    QVERIFY(w.Image1->pixmap().isNull());
    QVERIFY(w.Image1->hasScaledContents());
    QCOMPARE(w.ProgressBar1->value(), 0);
    QVERIFY(w.ProgressBar1->maximum() > 0);
    QVERIFY(!barIsRed());

    QCOMPARE(w.Label12->text(), QStringLiteral(TAVU_VERSION));
    QCOMPARE(w.Label12->text(), QStringLiteral("0.9.11.16"));
    QVERIFY(!w.Label12->isEnabled());

    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(w.Button2->isEnabled());
    QVERIFY(!w.Button3->isEnabled());
    QVERIFY(!w.Button4->isEnabled());
    QVERIFY(w.Button5->isEnabled());
    QCOMPARE(w.Button1->text(), QStringLiteral("开始"));
    QCOMPARE(w.Button2->text(), QStringLiteral("设置(&S)"));
    QCOMPARE(w.Button3->text(), QStringLiteral("打开(&O)"));
    QCOMPARE(w.Button4->text(), QStringLiteral("打开文件夹(&F)"));
    QCOMPARE(w.Button5->text(), QStringLiteral("关闭"));
    QCOMPARE(w.Label1->text(), QStringLiteral("播放页面(&U):"));
    QVERIFY(!w.Running);

    // Tab order: address, start, close, settings; the disabled open buttons are skipped and
    // the bar takes no focus.
    QWidget *expected[] = {w.Button1, w.Button5, w.Button2};
    for (QWidget *next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }

    // The window font is the Song face standing in for "宋体", at 12 pixels.
    const QFontInfo font(w.Label1->font());
    QCOMPARE(font.pixelSize(), 12);
    QVERIFY2(font.family() == QLatin1String("AR PL UMing CN")
                 || font.family() == QLatin1String("WenQuanYi Micro Hei"),
             qPrintable(font.family()));

    // Settings: the test's own file; MyPath is the executable's folder with a trailing slash.
    QCOMPARE(w.Ini->path(), m_iniPath);
    QCOMPARE(w.MyPath, QCoreApplication::applicationDirPath() + QLatin1Char('/'));
}

void tst_MainWindow::startUpWritesNothing()
{
    const QString besideExe = QCoreApplication::applicationDirPath() + QStringLiteral("/TavuVDL.ini");
    const bool existed = QFile::exists(besideExe);
    const QByteArray before = existed ? readAll(besideExe) : QByteArray();

    QVERIFY(openWindow({QString(), QStringLiteral("about:blank")}));
    QCOMPARE(m_window->Ini->path(), besideExe);
    m_window->close();
    m_window.reset();

    QCOMPARE(QFile::exists(besideExe), existed);
    if (existed)
        QCOMPARE(readAll(besideExe), before);
}

// ---- Keys ---------------------------------------------------------------------------------

void tst_MainWindow::keyboard_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("starts");

    QTest::newRow("Return in the address box starts") << "Edit1" << int(Qt::Key_Return) << false << true;
    QTest::newRow("keypad Enter in the address box starts") << "Edit1" << int(Qt::Key_Enter) << false << true;
    QTest::newRow("Esc in the address box closes") << "Edit1" << int(Qt::Key_Escape) << true << false;
    QTest::newRow("Esc on a button closes") << "Button2" << int(Qt::Key_Escape) << true << false;
    QTest::newRow("Return on the focused close button closes")
        << "Button5" << int(Qt::Key_Return) << true << false;
}

void tst_MainWindow::keyboard()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(bool, closes);
    QFETCH(bool, starts);

    QVERIFY(openWindow());
    auto *target = m_window->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);

    // An empty address makes the start action show its first message, which proves it ran.
    ModalScript script;
    BoxSeen box;
    if (starts)
        script.then(answerBox(&box));
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);

    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QCOMPARE(m_window->isVisible(), !closes);
    if (starts)
        QCOMPARE(box.text, QStringLiteral("必须输入视频地址"));
    QCOMPARE(m_server.requests().size(), 0);
}

void tst_MainWindow::enterDuringARun_data()
{
    QTest::addColumn<bool>("duringPage"); // else while the video flows

    QTest::newRow("page fetch answering after 3 s") << true;
    QTest::newRow("download") << false;
}

// Pressing Enter again after pasting and starting is a common habit: it must neither close the
// window (page fetch) nor answer the exit question (download).
void tst_MainWindow::enterDuringARun()
{
    QFETCH(bool, duringPage);

    const QByteArray video = randomBytes(600 * 1024, 17);
    const QByteArray page = playPage("v");
    const QByteArray host = videoHost();
    m_server.setHandler([=](const RecordedRequest &request) {
        if (request.host() == kPageHost) {
            ScriptedReply reply = ScriptedReply::ok(page);
            if (duringPage)
                reply.stallMs = 3000; // before the status line
            return reply;
        }
        if (request.host() == host && request.path() == kVideoPath) {
            ScriptedReply reply = ScriptedReply::fileRange(video, request);
            if (!duringPage) {
                reply.stallAtBodyByte = 200000;
                reply.stallMs = 3000;
            }
            return reply;
        }
        return ScriptedReply::status(404, "not here");
    });
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(QStringLiteral("v.flv"));

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    // Three presses of Enter, where the keyboard focus is, once the phase is under way.
    QStringList focusAtPress;
    QTimer presser;
    connect(&presser, &QTimer::timeout, &w, [&] {
        if (focusAtPress.size() == 3)
            return;
        const bool underWay = duringPage ? !m_server.requests().isEmpty()
                                         : QFileInfo(path).size() >= 200000 && w.Running;
        if (!underWay || QApplication::activeModalWidget())
            return;
        // Under Xvfb no window manager gives the window back its activation after the save
        // dialog; the window's own focus widget is where a user's key goes once it has it.
        QWidget *focused = w.focusWidget();
        focusAtPress << (focused ? focused->objectName() : QStringLiteral("(none)"));
        QTest::keyClick(focused ? focused : &w, Qt::Key_Return);
    });
    presser.start(250);

    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, path));
    QTest::keyClick(w.Edit1, Qt::Key_Return);
    presser.stop();

    // No question came up, the window stayed, and the video is whole.
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QVERIFY(w.isVisible());
    QCOMPARE(focusAtPress, QStringList(3, QStringLiteral("ProgressBar1")));
    QCOMPARE(readAll(path), video);
    QVERIFY(w.Button3->isEnabled());
    int pages = 0;
    for (const RecordedRequest &request : m_server.requests())
        pages += request.host() == kPageHost;
    QCOMPARE(pages, 1); // Enter did not start another run
}

void tst_MainWindow::mnemonics()
{
    QVERIFY(openWindow());
    m_window->Button5->setFocus();
    QTest::keyClick(m_window.get(), Qt::Key_U, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), m_window->Edit1);

    // Alt+S presses "设置(&S)", which opens the proxy dialog modally.
    ModalScript script;
    QString dialogClass;
    script.then([&](QWidget *modal) {
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (!dialog || qobject_cast<QMessageBox *>(modal) || qobject_cast<QFileDialog *>(modal))
            return false;
        dialogClass = QString::fromLatin1(dialog->metaObject()->className());
        dialog->reject();
        return true;
    });
    QTest::keyClick(m_window.get(), Qt::Key_S, Qt::AltModifier);
    QTRY_VERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QCOMPARE(dialogClass, QStringLiteral("TForm_Setup"));
    QVERIFY(m_window->isVisible());
}

// ---- Closing rule -------------------------------------------------------------------------

void tst_MainWindow::closingRule_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closes");

    QTest::newRow("idle: no question") << false << int(QMessageBox::NoButton) << true;
    QTest::newRow("running, No: stays") << true << int(QMessageBox::No) << false;
    QTest::newRow("running, Yes: closes") << true << int(QMessageBox::Yes) << true;
}

void tst_MainWindow::closingRule()
{
    QFETCH(bool, running);
    QFETCH(int, answer);
    QFETCH(bool, closes);

    QVERIFY(openWindow());
    m_window->Running = running;

    ModalScript script;
    BoxSeen box;
    if (answer != QMessageBox::NoButton)
        script.then(answerBox(&box, QMessageBox::StandardButton(answer)));

    const bool closed = m_window->close(); // the question runs nested in here
    QCOMPARE(closed, closes);
    QCOMPARE(m_window->isVisible(), !closes);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    if (answer == QMessageBox::NoButton) {
        QVERIFY(!m_window->IsClose);
        return;
    }
    QCOMPARE(box.text, QStringLiteral("下载正在进行，现在退出文件将不完整。是否退出？"));
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.title, kAppTitle);
    QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.defaultButton, QMessageBox::Yes);
    QCOMPARE(box.yesText, QStringLiteral("是(&Y)")); // Qt's own Chinese texts are loaded
    QCOMPARE(m_window->IsClose, answer == QMessageBox::Yes);
}

// ---- Start action failures ----------------------------------------------------------------

void tst_MainWindow::startFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("requested"); // target of the one request expected, or empty

    QTest::newRow("empty") << QString() << QStringLiteral("必须输入视频地址") << QByteArray();
    QTest::newRow("blanks and control characters only")
        << QStringLiteral(" \t \x01 ") << QStringLiteral("必须输入视频地址") << QByteArray();
    QTest::newRow("page answers 404, address trimmed")
        << QStringLiteral(" \thttp://www.tavu.example/play/missing \n") << QStringLiteral("获取页面信息失败")
        << QByteArray("http://www.tavu.example/play/missing");
    QTest::newRow("no title block") << QStringLiteral("http://www.tavu.example/play/no-title")
                                    << QStringLiteral("地址不是Tavu视频展示页#1")
                                    << QByteArray("http://www.tavu.example/play/no-title");
    QTest::newRow("no thumbnail selector") << QStringLiteral("http://www.tavu.example/play/no-selector")
                                           << QStringLiteral("地址不是Tavu视频展示页#2")
                                           << QByteArray("http://www.tavu.example/play/no-selector");
}

void tst_MainWindow::startFailures()
{
    QFETCH(QString, address);
    QFETCH(QString, message);
    QFETCH(QByteArray, requested);

    serveSite("Title", {});
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(address);

    // A second start after a failure behaves like the first.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ModalScript script;
        BoxSeen box;
        script.then(answerBox(&box));
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

        QCOMPARE(box.text, message);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.title, kAppTitle);
        // While the box is up the window is still busy ...
        QVERIFY(!box.edit1Enabled);
        QVERIFY(!box.button1Enabled);
        QVERIFY(box.barMarquee);
        QVERIFY(!box.running);
        // ... and only afterwards gets its controls back, the address kept for correction.
        QVERIFY(w.Edit1->isEnabled());
        QVERIFY(w.Button1->isEnabled());
        QCOMPARE(w.focusWidget(), w.Edit1); // focused as soon as the window is active again
        QVERIFY(w.ProgressBar1->maximum() > 0);
        QCOMPARE(w.Edit1->text(), address);
        QVERIFY(w.Label7->text().isEmpty());
        QVERIFY(w.Label8->text().isEmpty());
        QVERIFY(!w.Button3->isEnabled());
        QVERIFY(!w.Button4->isEnabled());

        const QList<RecordedRequest> requests = m_server.requests();
        if (requested.isEmpty()) {
            QCOMPARE(requests.size(), 0);
        } else {
            QCOMPARE(requests.size(), attempt);
            QCOMPARE(requests.last().target, requested);
        }
    }
}

// ---- Download -----------------------------------------------------------------------------

void tst_MainWindow::download_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("typed"); // name typed into the save dialog
    QTest::addColumn<QString>("saved"); // file that ends up holding the video

    QTest::newRow("full name") << QByteArray("猫和老鼠 第1集") << QStringLiteral("猫和老鼠 第1集.flv")
                               << QStringLiteral("video.flv") << QStringLiteral("video.flv");
    QTest::newRow("default extension added")
        << QByteArray("Tom &amp; Jerry") << QStringLiteral("Tom &amp; Jerry.flv") << QStringLiteral("clip")
        << QStringLiteral("clip.flv");
    QTest::newRow("title with path characters")
        << QByteArray("../a/b:c*?\"<>|") << QStringLiteral("_._a_b_c______.flv") << QStringLiteral("x.flv")
        << QStringLiteral("x.flv");
    // Shown cut to what a label can ever hold, so repaints stay cheap.
    QTest::newRow("title of 200000 characters")
        << QByteArray(200000, 'x') << QString(250, u'x') + QStringLiteral(".flv")
        << QStringLiteral("long.flv") << QStringLiteral("long.flv");
}

void tst_MainWindow::download()
{
    QFETCH(QByteArray, title);
    QFETCH(QString, proposed);
    QFETCH(QString, typed);
    QFETCH(QString, saved);

    const QByteArray video = randomBytes(600 * 1024, 1);
    serveSite(title,
              [video](const RecordedRequest &request) { return ScriptedReply::fileRange(video, request); });
    QTemporaryDir target;
    QVERIFY(target.isValid());

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, target.filePath(typed)));
    QTest::keyClick(w.Edit1, Qt::Key_Return);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(save.title, QStringLiteral("保存到..."));
    QCOMPARE(save.proposedName, proposed);
    QCOMPARE(save.filters,
             QStringList({QStringLiteral("FLV视频文件(*.flv)"), QStringLiteral("所有文件(*.*)")}));
    QCOMPARE(save.defaultSuffix, QStringLiteral("flv"));
    QVERIFY(save.acceptSave);
    QVERIFY(save.confirmsOverwrite);

    const QString path = target.filePath(saved);
    QCOMPARE(readAll(path), video);
    QCOMPARE(w.Label7->text(), QString::fromUtf8(title).left(1000));
    QCOMPARE(w.Label8->text(), QDir::toNativeSeparators(path));
    QCOMPARE(w.Label9->text(), QStringLiteral("600.0 千字节"));
    QCOMPARE(w.Label10->text(), QStringLiteral("0 字节/秒"));
    QCOMPARE(w.Label11->text(), QStringLiteral("600.0 千字节(100.0%)"));
    QCOMPARE(w.ProgressBar1->value(), w.ProgressBar1->maximum());
    QCOMPARE(w.ProgressBar1->maximum(), video.size());
    QVERIFY(!barIsRed());
    QVERIFY(!w.Running);
    QVERIFY(w.Button3->isEnabled());
    QVERIFY(w.Button4->isEnabled());
    // One video per run: the address box and "开始" stay disabled.
    QVERIFY(!w.Edit1->isEnabled());
    QVERIFY(!w.Button1->isEnabled());

    const QList<RecordedRequest> requests = videoRequests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().hasHeader("range"));

    // The thumbnail arrives on its own thread and lands in the picture box.
    QTRY_VERIFY(!w.Image1->pixmap().isNull());
}

void tst_MainWindow::openButtons_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("打开: the file") << false;
    QTest::newRow("打开文件夹: its folder") << true;
}

void tst_MainWindow::openButtons()
{
    QFETCH(bool, folder);

    const QByteArray video = randomBytes(5000, 2);
    serveSite("v",
              [video](const RecordedRequest &request) { return ScriptedReply::fileRange(video, request); });
    QTemporaryDir target;
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    QList<QUrl> opened;
    w.openUrl = [&](const QUrl &url) {
        opened << url;
        return false; // the opener failing does not keep the window open
    };
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    ModalScript script;
    SaveSeen save;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    script.then(answerSave(&save, path));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QVERIFY(w.Button3->isEnabled());

    QTest::mouseClick(folder ? w.Button4 : w.Button3, Qt::LeftButton);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.first(),
             folder ? QUrl::fromLocalFile(target.path() + QLatin1Char('/')) : QUrl::fromLocalFile(path));
    QVERIFY(!w.isVisible());
}

void tst_MainWindow::videoErrorThenSecondStart()
{
    const QByteArray video = randomBytes(40000, 3);
    auto fail = std::make_shared<std::atomic<bool>>(true);
    serveSite("v", [video, fail](const RecordedRequest &request) {
        if (*fail)
            return ScriptedReply::status(404, "gone");
        return ScriptedReply::fileRange(video, request);
    });
    QTemporaryDir target;
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    const QString path = target.filePath(QStringLiteral("v.flv"));
    {
        BoxSeen box;
        const QString problem = startThenAnswerBox(path, &box);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        QCOMPARE(box.text,
                 QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path) + QStringLiteral(" 失败 #404"));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY(box.running);
        QVERIFY(!box.edit1Enabled);
        QVERIFY(!box.button1Enabled);
    }
    QVERIFY(QFile::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
    QVERIFY(w.Edit1->isEnabled());
    QCOMPARE(w.focusWidget(), w.Edit1); // focused as soon as the window is active again
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(w.Button3->isEnabled());
    QVERIFY(w.Button4->isEnabled());
    QVERIFY(!w.Running);
    QCOMPARE(w.ProgressBar1->value(), w.ProgressBar1->maximum());
    QCOMPARE(w.Label10->text(), QStringLiteral("0 字节/秒"));

    // A second start downloads afresh into the same path, without a "range" line left over.
    *fail = false;
    m_server.clearRequests();
    {
        ModalScript script;
        SaveSeen save;
        script.then(answerSave(&save, path));
        // The file exists now, so the dialog asks before overwriting it.
        BoxSeen overwrite;
        script.then(answerBox(&overwrite, QMessageBox::Yes));
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
        QVERIFY(!overwrite.text.isEmpty());
    }
    QCOMPARE(readAll(path), video);
    const QList<RecordedRequest> requests = videoRequests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().hasHeader("range"));
    QVERIFY(!w.Edit1->isEnabled());
    QVERIFY(!w.Button1->isEnabled());
}

void tst_MainWindow::videoServerUnreachable()
{
    // The page arrives through the proxy; the video server cannot be reached at all.
    serveSite("v", [](const RecordedRequest &) { return ScriptedReply::dropConnection(true); });
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    BoxSeen box;
    const QString problem = downloadGoodPageThenAnswerBox(path, &box);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    TForm_Main &w = *m_window;

    // Never posing as a finished download: a message, and the input given back.
    QCOMPARE(box.text,
             QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path) + QStringLiteral(" 失败"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(QFile::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(!w.Running);
}

void tst_MainWindow::saveDialogCancelled()
{
    serveSite("v", [](const RecordedRequest &request) { return ScriptedReply::fileRange("data", request); });
    QTemporaryDir target;
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    const QString address = QStringLiteral("http://www.tavu.example/play/good");
    w.Edit1->setText(address);

    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, QString()));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QVERIFY(QDir(target.path()).isEmpty());
    QVERIFY(videoRequests().isEmpty());
    QVERIFY(w.Edit1->isEnabled());
    QCOMPARE(w.focusWidget(), w.Edit1); // focused as soon as the window is active again
    QVERIFY(w.Button1->isEnabled());
    QCOMPARE(w.Edit1->text(), address);
    QVERIFY(w.ProgressBar1->maximum() > 0);
    QVERIFY(!w.Running);
    QVERIFY(w.Label7->text().isEmpty());
    QVERIFY(!w.Button3->isEnabled());
}

void tst_MainWindow::saveDialogFolder_data()
{
    QTest::addColumn<QByteArray>("userDirs"); // user-dirs.dirs; empty: no such file
    QTest::addColumn<QString>("made");        // folder made under the home folder
    QTest::addColumn<QString>("opensIn");     // under the home folder; empty: the home folder
    QTest::addColumn<QString>("workingMade"); // folder made in the working folder

    QTest::newRow("Downloads of the user directories")
        << QByteArray("XDG_DOWNLOAD_DIR=\"$HOME/下载 文件\"\n") << QStringLiteral("下载 文件")
        << QStringLiteral("下载 文件") << QString();
    QTest::newRow("no user directories, ~/Downloads there")
        << QByteArray() << QStringLiteral("Downloads") << QStringLiteral("Downloads") << QString();
    QTest::newRow("Downloads named but missing: home")
        << QByteArray("XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n") << QStringLiteral("Downloads") << QString()
        << QString();
    QTest::newRow("no Downloads at all: home") << QByteArray() << QString() << QString() << QString();
    // user-dirs.dirs allows only $HOME/... or absolute paths.
    QTest::newRow("Downloads named relative, there in the working folder: home")
        << QByteArray("XDG_DOWNLOAD_DIR=\"下载\"\n") << QStringLiteral("下载") << QString()
        << QStringLiteral("下载");
}

// The dialog opens in the user's Downloads folder, else at home, with the proposed name as
// before; the folder the program was started from plays no part.
void tst_MainWindow::saveDialogFolder()
{
    QFETCH(QByteArray, userDirs);
    QFETCH(QString, made);
    QFETCH(QString, opensIn);
    QFETCH(QString, workingMade);

    QTemporaryDir working;
    QVERIFY(working.isValid());
    if (!workingMade.isEmpty())
        QVERIFY(QDir(working.path()).mkpath(workingMade));
    const QString oldWorking = QDir::currentPath();
    QVERIFY(QDir::setCurrent(working.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(oldWorking); });

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".config")));
    if (!made.isEmpty())
        QVERIFY(QDir(home.path()).mkpath(made));
    if (!userDirs.isEmpty()) {
        QFile dirs(home.filePath(QStringLiteral(".config/user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write(userDirs);
    }
    const QByteArray oldHome = qgetenv("HOME");
    const bool hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const QByteArray oldConfigHome = qgetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        if (hadConfigHome)
            qputenv("XDG_CONFIG_HOME", oldConfigHome);
        else
            qunsetenv("XDG_CONFIG_HOME");
    });
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));

    serveSite("猫 第1集", [](const RecordedRequest &r) { return ScriptedReply::fileRange("data", r); });
    QVERIFY(openWindow());
    m_window->Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, QString()));
    QTest::mouseClick(m_window->Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(save.folder, opensIn.isEmpty() ? home.path() : home.filePath(opensIn));
    QCOMPARE(save.proposedName, QStringLiteral("猫 第1集.flv"));
}

void tst_MainWindow::outputFileNotCreated_data()
{
    QTest::addColumn<QString>("target"); // what the chosen name is
    QTest::addColumn<QString>("why");    // what follows "创建文件 <path> 失败"

    const QString pipe = QStringLiteral("：它是一个命名管道，不是普通文件。");
    QTest::newRow("folder does not exist") << QStringLiteral("missing") << QString();
    QTest::newRow("file locked by another download")
        << QStringLiteral("locked") << QStringLiteral("：另一个下载窗口正在写入这个文件。");
    // Writes to a pipe block the window once nobody reads; a device swallows the video.
    QTest::newRow("a named pipe") << QStringLiteral("fifo") << pipe;
    QTest::newRow("a link to a named pipe") << QStringLiteral("fifo-link") << pipe;
    QTest::newRow("a socket") << QStringLiteral("socket")
                              << QStringLiteral("：它是一个套接字，不是普通文件。");
    QTest::newRow("a link to a device")
        << QStringLiteral("device-link") << QStringLiteral("：它是一个设备，不是普通文件。");
}

void tst_MainWindow::outputFileNotCreated()
{
    QFETCH(QString, target);
    QFETCH(QString, why);

    // More than a pipe holds, so that a window writing into one would block.
    const QByteArray video = randomBytes(300000, 15);
    serveSite("v",
              [video](const RecordedRequest &request) { return ScriptedReply::fileRange(video, request); });
    QTemporaryDir folder;
    const QString path = target == QLatin1String("missing") ? folder.filePath(QStringLiteral("missing/v.flv"))
                                                            : folder.filePath(QStringLiteral("busy.flv"));
    const QByteArray name = QFile::encodeName(path);
    const QString fifo = folder.filePath(QStringLiteral("pipe"));
    QFile other(path);
    int socketFd = -1;
    const auto closeSocket = qScopeGuard([&] {
        if (socketFd >= 0)
            ::close(socketFd);
    });
    if (target == QLatin1String("locked")) {
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("another download's bytes");
        other.flush();
        QCOMPARE(::flock(other.handle(), LOCK_EX | LOCK_NB), 0);
    } else if (target == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (target == QLatin1String("fifo-link")) {
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(fifo, path));
    } else if (target == QLatin1String("socket")) {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(socketFd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(name.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(socketFd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    } else if (target == QLatin1String("device-link")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
    }

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    ModalScript script;
    SaveSeen save;
    BoxSeen box;
    script.then(answerSave(&save, path));
    BoxSeen overwrite;
    if (target != QLatin1String("missing"))
        script.then(answerBox(&overwrite, QMessageBox::Yes)); // overwrite question of the save dialog
    script.then(answerBox(&box));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(box.text,
             QStringLiteral("创建文件 ") + QDir::toNativeSeparators(path) + QStringLiteral(" 失败") + why);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!box.running);
    QVERIFY(!box.edit1Enabled);
    QVERIFY(w.Edit1->isEnabled());
    QCOMPARE(w.focusWidget(), w.Edit1); // focused as soon as the window is active again
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(w.ProgressBar1->maximum() > 0);
    QVERIFY(!w.Running);
    QVERIFY(w.Label8->text().isEmpty());
    QVERIFY(videoRequests().isEmpty());
    if (target == QLatin1String("locked")) {
        other.close();
        QCOMPARE(readAll(path), QByteArray("another download's bytes"));
    } else if (target == QLatin1String("missing")) {
        QVERIFY(!QFile::exists(path));
    }
}

void tst_MainWindow::closeDuringTransfer_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("No: the download goes on") << int(QMessageBox::No);
    QTest::newRow("Yes: the window closes, the partial file stays") << int(QMessageBox::Yes);
}

void tst_MainWindow::closeDuringTransfer()
{
    QFETCH(int, answer);

    const QByteArray video = randomBytes(300000, 4);
    const qint64 stallAt = 100000;
    serveSite("v", [video, stallAt](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::fileRange(video, request);
        reply.stallAtBodyByte = stallAt;
        reply.stallMs = 1500;
        return reply;
    });
    QTemporaryDir target;
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    const QString path = target.filePath(QStringLiteral("v.flv"));

    // Once bytes have arrived, the user closes the window; the question comes up nested
    // inside the transfer.
    ActOnce closer(
        &w, [&] { return receivingBytes(w); }, [&] { w.close(); });

    ModalScript script;
    SaveSeen save;
    BoxSeen question;
    script.then(answerSave(&save, path));
    script.then(answerBox(&question, QMessageBox::StandardButton(answer)));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    closer.stop();

    QVERIFY(closer.done());
    QCOMPARE(question.text, QStringLiteral("下载正在进行，现在退出文件将不完整。是否退出？"));
    QVERIFY(question.running);
    QVERIFY(!w.Running);
    if (answer == QMessageBox::No) {
        QVERIFY(w.isVisible());
        QCOMPARE(readAll(path), video);
        QVERIFY(w.Button3->isEnabled());
    } else {
        QVERIFY(!w.isVisible());
        QVERIFY(w.IsClose);
        const QByteArray partial = readAll(path);
        QVERIFY(partial.size() > 0);
        QVERIFY(partial.size() < video.size());
        QCOMPARE(partial, video.left(partial.size()));
        // No further request was made after the close.
        QCOMPARE(videoRequests().size(), 1);
    }
}

void tst_MainWindow::closeWhilePageLoads()
{
    const QByteArray page = playPage("v");
    m_server.setHandler([page](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::ok(page);
        reply.stallMs = 1500; // before the status line
        return reply;
    });
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    // No download is running, so there is no question; the page fetch is abandoned, and no
    // save dialog or message turns up behind the closed window.
    ModalScript script;
    QTimer::singleShot(0, &w, [this, &w] {
        QVERIFY(m_server.waitForRequests(1));
        w.close();
    });
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QVERIFY(!w.isVisible());
    QVERIFY(!w.Running);
}

void tst_MainWindow::settingsDuringDownload()
{
    const QByteArray video = randomBytes(200000, 5);
    serveSite("v", [video](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::fileRange(video, request);
        reply.stallAtBodyByte = 50000;
        reply.stallMs = 500;
        return reply;
    });
    QTemporaryDir target;
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    const QString path = target.filePath(QStringLiteral("v.flv"));

    ActOnce presser(
        &w, [&] { return receivingBytes(w); }, [&] { w.Button2->click(); });

    ModalScript script;
    SaveSeen save;
    BoxSeen warning;
    script.then(answerSave(&save, path));
    script.then([](QWidget *modal) { // the proxy dialog: confirm it as it stands
        auto *ok = modal->findChild<QPushButton *>(QStringLiteral("Button1"));
        if (QString::fromLatin1(modal->metaObject()->className()) != QLatin1String("TForm_Setup") || !ok)
            return false;
        QMetaObject::invokeMethod(ok, &QPushButton::click, Qt::QueuedConnection);
        return true;
    });
    script.then(answerBox(&warning));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    presser.stop();

    QVERIFY(presser.done());
    QCOMPARE(warning.text, QStringLiteral("下载正在进行，您的设置不会立即生效。"));
    QVERIFY(warning.running);
    QCOMPARE(readAll(path), video);
    QVERIFY(IniFile(m_iniPath).ReadBool(QStringLiteral("Proxy"), QStringLiteral("Enable"), false));
    QCOMPARE(IniFile(m_iniPath).ReadInteger(QStringLiteral("Proxy"), QStringLiteral("Port"), 0),
             int(m_server.port()));
}

// ---- Progress display ---------------------------------------------------------------------

bool tst_MainWindow::openWindowOnTestClock()
{
    if (!openWindow())
        return false;
    m_clock = kClockStart;
    m_window->now = [this] { return m_clock; };
    return true;
}

void tst_MainWindow::progressAcrossResume()
{
    QVERIFY(openWindowOnTestClock());
    TForm_Main &w = *m_window;
    const QDateTime t0 = kClockStart;
    QDateTime &clock = m_clock;

    // A download of 10 485 760 bytes, interrupted at 4 194 304.
    w.HTTPWorkBegin(10485760);
    QCOMPARE(w.Label9->text(), QStringLiteral("10.00 兆字节"));
    QCOMPARE(w.MaxCount, 10485760);
    QCOMPARE(w.ProgressBar1->maximum(), 10485760);
    clock = t0.addSecs(2);
    w.HTTPWork(4194304);
    QTRY_VERIFY(!w.m_progressPending); // shown a frame later
    QCOMPARE(w.ProgressBar1->value(), 4194304);
    QCOMPARE(w.Label10->text(), QStringLiteral("2.00 兆字节/秒"));
    QCOMPARE(w.Label11->text(), QStringLiteral("4.00 兆字节(40.0%)"));

    static_cast<TransferView &>(w).reconnecting(TransferState{4194304, 10485760});
    QVERIFY(barIsRed());
    QCOMPARE(w.Label10->text(), QStringLiteral("异常中断，重新连接……"));

    // The resumed answer announces only the rest; the total stays the first one.
    w.WorkedCount = 4194304;
    clock = t0.addSecs(5);
    w.HTTPWorkBegin(6291456);
    QCOMPARE(w.Label9->text(), QStringLiteral("10.00 兆字节"));
    QCOMPARE(w.MaxCount, 10485760);
    QCOMPARE(w.ProgressBar1->maximum(), 10485760);
    QVERIFY(!barIsRed());
    clock = t0.addSecs(7);
    w.HTTPWork(1048576);
    QTRY_VERIFY(!w.m_progressPending);
    QCOMPARE(w.ProgressBar1->value(), 5242880);
    QCOMPARE(w.Label10->text(), QStringLiteral("512.0 千字节/秒"));
    QCOMPARE(w.Label11->text(), QStringLiteral("5.00 兆字节(50.0%)"));
    w.HTTPWork(6291456); // the last block is shown at once
    QCOMPARE(w.ProgressBar1->value(), 10485760);
    QCOMPARE(w.Label11->text(), QStringLiteral("10.00 兆字节(100.0%)"));
}

void tst_MainWindow::speedWindow()
{
    QVERIFY(openWindowOnTestClock());
    TForm_Main &w = *m_window;
    const QDateTime t0 = kClockStart;
    QDateTime &clock = m_clock;

    w.HTTPWorkBegin(10000000);
    // In the same clock tick as the begin: the bytes themselves.
    w.HTTPWork(5000);
    QTRY_VERIFY(!w.m_progressPending);
    QCOMPARE(w.Label10->text(), QStringLiteral("4.9 千字节/秒"));
    // Steady 100 000 bytes per second.
    clock = t0.addSecs(4);
    w.HTTPWork(400000);
    QTRY_VERIFY(!w.m_progressPending);
    QCOMPARE(w.Label10->text(), QStringLiteral("97.7 千字节/秒"));
    // At 10 seconds the window that just closed is shown, and a new one starts ...
    clock = t0.addSecs(10);
    w.HTTPWork(100000 * 10);
    QTRY_VERIFY(!w.m_progressPending);
    QCOMPARE(w.Label10->text(), QStringLiteral("97.7 千字节/秒"));
    // ... so 2 seconds later only those 2 seconds count: 50 000 bytes per second.
    clock = t0.addSecs(12);
    w.HTTPWork(100000 * 10 + 100000);
    QTRY_VERIFY(!w.m_progressPending);
    QCOMPARE(w.Label10->text(), QStringLiteral("48.8 千字节/秒"));
}

void tst_MainWindow::hugeAndUnknownTotals()
{
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;

    // 3.5 GiB does not fit the bar's 32-bit range; the bar keeps its proportions.
    const qint64 huge = 3758096384;
    w.HTTPWorkBegin(huge);
    QCOMPARE(w.Label9->text(), QStringLiteral("3.50 千兆字节"));
    QCOMPARE(w.MaxCount, huge);
    QVERIFY(w.ProgressBar1->maximum() > 0);
    w.HTTPWork(huge / 2);
    QTRY_VERIFY(!w.m_progressPending);
    QCOMPARE(w.Label11->text(), QStringLiteral("1.75 千兆字节(50.0%)"));
    QCOMPARE(w.ProgressBar1->value(), w.ProgressBar1->maximum() / 2);
    w.HTTPWork(huge);
    QCOMPARE(w.ProgressBar1->value(), w.ProgressBar1->maximum());

    // A first answer without a length: no total, no division, and no busy indicator.
    m_window.reset();
    QVERIFY(openWindow());
    TForm_Main &v = *m_window;
    v.HTTPWorkBegin(0);
    QCOMPARE(v.Label9->text(), QStringLiteral("0 字节"));
    QCOMPARE(v.MaxCount, 0);
    v.HTTPWork(5000);
    QTRY_VERIFY(!v.m_progressPending);
    QCOMPARE(v.Label11->text(), QStringLiteral("4.9 千字节"));
    QVERIFY(v.ProgressBar1->maximum() > 0);
}

void tst_MainWindow::progressOncePerFrame()
{
    QVERIFY(openWindowOnTestClock());
    TForm_Main &w = *m_window;
    const QDateTime t0 = kClockStart;
    QDateTime &clock = m_clock;

    const qint64 total = 1000000;
    w.HTTPWorkBegin(total);
    const QString before = w.Label11->text();
    // Every change of the bar (as of a label) is a layout or paint, and an event for a screen
    // reader: they change once a frame, with the newest figures.
    QSignalSpy barChanges(w.ProgressBar1, &QProgressBar::valueChanged);

    // A burst of 200 blocks of 1000 bytes, one a millisecond, with no event handled between.
    for (int i = 1; i <= 200; ++i) {
        clock = t0.addMSecs(i);
        w.HTTPWork(i * 1000);
    }
    QCOMPARE(w.Label11->text(), before);
    QCOMPARE(barChanges.size(), 0);
    // A frame later the newest figures are shown, once.
    QTRY_COMPARE(w.Label11->text(), QStringLiteral("195.3 千字节(20.0%)"));
    QCOMPARE(w.Label10->text(), QStringLiteral("976.6 千字节/秒"));
    QCOMPARE(w.ProgressBar1->value(), 200000);
    QCOMPARE(barChanges.size(), 1);
    QTest::qWait(100);
    QCOMPARE(barChanges.size(), 1);

    // The next block waits for a frame of its own.
    clock = t0.addMSecs(300);
    w.HTTPWork(300000);
    QCOMPARE(w.Label11->text(), QStringLiteral("195.3 千字节(20.0%)"));
    QTRY_COMPARE(w.Label11->text(), QStringLiteral("293.0 千字节(30.0%)"));
    QCOMPARE(barChanges.size(), 2);

    // The last block of the download is shown at once, figures held before it with it.
    clock = t0.addMSecs(301);
    w.HTTPWork(400000);
    w.HTTPWork(total);
    QCOMPARE(w.Label11->text(), QStringLiteral("976.6 千字节(100.0%)"));
    QCOMPARE(w.ProgressBar1->value(), int(total));
    QCOMPARE(barChanges.size(), 3);
    QTest::qWait(100);
    QCOMPARE(barChanges.size(), 3);
}

void tst_MainWindow::messageAfterHeldFigures()
{
    QVERIFY(openWindowOnTestClock());
    TForm_Main &w = *m_window;
    const QDateTime t0 = kClockStart;
    QDateTime &clock = m_clock;

    w.HTTPWorkBegin(10000000);
    const QString before = w.Label11->text();
    w.HTTPWork(100000);
    clock = t0.addMSecs(10);
    w.HTTPWork(300000); // held for the next frame
    QCOMPARE(w.Label11->text(), before);

    // The connection breaks within the frame: its figures come first, the message last, and
    // no late frame covers the message.
    static_cast<TransferView &>(w).reconnecting(TransferState{300000, 10000000});
    QCOMPARE(w.Label11->text(), QStringLiteral("293.0 千字节(3.0%)"));
    QCOMPARE(w.ProgressBar1->value(), 300000);
    QTest::qWait(200);
    QCOMPARE(w.Label10->text(), QStringLiteral("异常中断，重新连接……"));
    QCOMPARE(w.Label11->text(), QStringLiteral("293.0 千字节(3.0%)"));

    // The same for a problem reported by the loop.
    w.WorkedCount = 300000;
    clock = t0.addSecs(1);
    w.HTTPWorkBegin(9700000);
    w.HTTPWork(1000);
    clock = t0.addSecs(1).addMSecs(5);
    w.HTTPWork(2000);
    static_cast<TransferView &>(w).problem(TransferProblem::DiskFull);
    QCOMPARE(w.Label11->text(), QStringLiteral("294.9 千字节(3.0%)"));
    QTest::qWait(200);
    QCOMPARE(w.Label10->text(), QStringLiteral("磁盘已满，等待空闲空间……"));
}

// ---- Truthful downloads ------------------------------------------------------------------

void tst_MainWindow::outsideTextIsPlain()
{
    // A page title full of markup, one image naming a pipe and one a huge file, and a NUL:
    // shown as the characters they are; no resource named in them is ever opened.
    QTemporaryDir target;
    const QString fifo = target.filePath(QStringLiteral("pipe"));
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    const QByteArray title = "<b>x</b><img src=\"" + QFile::encodeName(fifo) + "\"><img src=\"/dev/zero\">"
                             + QByteArray("a\0b", 3) + "<i>end</i>";

    // Whoever opens the pipe for reading is seen here (and let go at once, never hung).
    std::atomic<bool> stop{false};
    std::atomic<bool> opened{false};
    std::thread watcher([&] {
        while (!stop) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                opened = true;
                ::close(fd);
            }
            QThread::msleep(5);
        }
    });

    serveSite(title, [](const RecordedRequest &) { return ScriptedReply::status(404, "no"); });
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    // The user names the file with markup too; the message box shows it as typed.
    const QString path = target.filePath(QStringLiteral("<b>v<b>.flv"));
    BoxSeen box;
    const QString problem = startThenAnswerBox(path, &box);
    w.grab(); // lays out and paints every label
    QTest::qWait(50);
    stop = true;
    watcher.join();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QVERIFY(!opened);
    QString shownTitle = QString::fromUtf8(title);
    shownTitle.replace(QChar(u'\0'), QChar(u'\u2400'));
    QCOMPARE(w.Label7->text(), shownTitle);
    QVERIFY(w.Label7->text().endsWith(QStringLiteral("a\u2400b<i>end</i>")));
    QCOMPARE(w.Label8->text(), QDir::toNativeSeparators(path));
    for (QLabel *label : {w.Label7, w.Label8, w.Label9, w.Label10, w.Label11})
        QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(box.text,
             QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path) + QStringLiteral(" 失败 #404"));
    QCOMPARE(box.textFormat, Qt::PlainText);
}

void tst_MainWindow::serverFileChanged()
{
    // Cut at 300000 bytes; the resumed request gets a short page instead of the rest. The
    // bytes already saved stay exactly as they were, and the user is told to start again.
    const QByteArray video = randomBytes(600000, 7);
    auto count = std::make_shared<std::atomic<int>>(0);
    serveSite("v", [video, count](const RecordedRequest &request) {
        if ((*count)++ == 0) {
            ScriptedReply reply = ScriptedReply::fileRange(video, request);
            reply.cutAfterBodyBytes = 300000;
            return reply;
        }
        return ScriptedReply::ok("<html>maintenance</html>", {{"Content-Type", "text/html"}});
    });
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    BoxSeen box;
    const QString problem = downloadGoodPageThenAnswerBox(path, &box);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    TForm_Main &w = *m_window;

    QCOMPARE(box.text, changedMessage(path));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(readAll(path), video.left(300000));
    QCOMPARE(videoRequests().size(), 2);
    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(!w.Running);
    QVERIFY(w.Label11->text() != QStringLiteral("585.9 千字节(100.0%)"));
}

// Two Content-Length lines that disagree (the whole size, then 1000): libcurl stops after the
// last one's 1000 bytes, but such an answer has no end to trust, so the window resumes.
void tst_MainWindow::disagreeingLengthsAreNoEnd()
{
    const QByteArray video = randomBytes(600 * 1024, 23);
    serveSite("v", [video](const RecordedRequest &request) {
        if (request.hasHeader("range"))
            return ScriptedReply::fileRange(video, request);
        return ScriptedReply::ok(
            video, {{"Content-Length", QByteArray::number(video.size())}, {"Content-Length", "1000"}});
    });
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(QStringLiteral("v.flv"));
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.transferOptions.firstPauseMs = 20;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, path));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(readAll(path), video);
    const QList<RecordedRequest> requests = videoRequests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[1].header("range"), QByteArray("bytes=1000-"));
    QVERIFY(w.Button3->isEnabled());
}

void tst_MainWindow::savedFileGone_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("folder deleted") << false;
    QTest::newRow("file replaced by another") << true;
}

void tst_MainWindow::savedFileGone()
{
    // While the video is requested, the chosen file disappears (with its folder) or another
    // file takes its name: the download is not reported as complete.
    QFETCH(bool, replaced);

    auto target = std::make_shared<QTemporaryDir>();
    const QString folder = target->filePath(QStringLiteral("videos"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/v.flv");
    const QByteArray video = randomBytes(200000, 8);
    serveSite("v", [=](const RecordedRequest &request) {
        if (replaced) {
            QFile::rename(path, path + QStringLiteral(".old"));
            QFile other(path);
            if (other.open(QIODevice::WriteOnly))
                other.write(video);
        } else {
            QDir(folder).removeRecursively();
        }
        return ScriptedReply::fileRange(video, request);
    });
    BoxSeen box;
    const QString problem = downloadGoodPageThenAnswerBox(path, &box);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    TForm_Main &w = *m_window;

    QCOMPARE(box.text, QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path)
                           + QStringLiteral(" 失败：文件已被移动、删除或替换。"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(QFile::exists(path), replaced);
    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(!w.Running);
}

void tst_MainWindow::writeRefusedNotice()
{
    // From 50000 bytes on every write of the file is refused (the process's file size limit,
    // EFBIG): the loop keeps trying, the speed label says why, until the user closes the window.
    // A full disk is named the same way ("磁盘已满，等待空闲空间……"), but cannot be made here
    // without a file system of our own.
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, oldHandler);
    });
    rlimit limited = before;
    limited.rlim_cur = 50000;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("limited.flv"));
    const QByteArray video = randomBytes(100000, 9);
    serveSite("v",
              [video](const RecordedRequest &request) { return ScriptedReply::fileRange(video, request); });
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.transferOptions.firstPauseMs = 20;
    w.transferOptions.maxPauseMs = 40;
    w.transferOptions.passesWithoutGrowth = 2; // passes that could not write do not count
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));

    const QString notice = QStringLiteral("写入文件失败，重新尝试……");
    QString noticeSeen;
    ActOnce closer(
        &w, [&] { return w.Running && videoRequests().size() >= 4 && w.Label10->text() == notice; },
        [&] {
            noticeSeen = w.Label10->text();
            w.close();
        });

    ModalScript script;
    SaveSeen save;
    BoxSeen question;
    script.then(answerSave(&save, path));
    script.then(answerBox(&question, QMessageBox::Yes));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    closer.stop();
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(noticeSeen, notice);
    QCOMPARE(question.label10, notice);
    QVERIFY(!w.isVisible());
    QCOMPARE(readAll(path), video.left(50000));
}

// ---- Continuing a file left unfinished -------------------------------------------------

namespace {

enum class Chosen { NoRecord, ThisPartial, OtherVideo, Complete, AttributesFail, NoAttributes };
enum class Expect { Continued, Replaced, Changed, Untouched };
// Answers to the question to continue besides its buttons.
constexpr int kNoQuestion = 0;
constexpr int kEscapeKey = -1;
constexpr int kCloseBox = -2;

const QByteArray kEtag = "\"e1\"";
const QByteArray kModified = "Tue, 15 Dec 2026 10:00:00 GMT";
const QString kPlayPage = QStringLiteral("http://www.tavu.example/play/good");

QString continueQuestion(const QString &path, const QString &amount)
{
    return QStringLiteral("文件 ") + QDir::toNativeSeparators(path)
           + QStringLiteral(" 是此视频未完成的下载，") + amount
           + QStringLiteral("是否从中断处继续下载？选择“重新下载”将替换该文件。");
}

// The server's video as a download sees it: ranges honoured, with validators.
ScriptedReply servedVideo(const QByteArray &content, const QByteArray &etag, const RecordedRequest &request)
{
    ScriptedReply reply = ScriptedReply::fileRange(content, request);
    reply.headers.append({QByteArray("ETag"), etag});
    reply.headers.append({QByteArray("Last-Modified"), kModified});
    return reply;
}

} // namespace

void tst_MainWindow::continueChosenFile_data()
{
    QTest::addColumn<Chosen>("chosen");
    QTest::addColumn<int>("answer"); // to the question to continue: a button, kEscapeKey, ...
    QTest::addColumn<bool>("serverChangedLength");
    QTest::addColumn<QByteArray>("serverEtag");
    QTest::addColumn<Expect>("expect");

    const int yes = QMessageBox::Yes;
    QTest::newRow("this video's partial file, Yes: continued from its size")
        << Chosen::ThisPartial << yes << false << kEtag << Expect::Continued;
    QTest::newRow("this video's partial file, 重新下载: replaced from 0")
        << Chosen::ThisPartial << int(QMessageBox::No) << false << kEtag << Expect::Replaced;
    QTest::newRow("this video's partial file, 取消: nothing touched")
        << Chosen::ThisPartial << int(QMessageBox::Cancel) << false << kEtag << Expect::Untouched;
    QTest::newRow("this video's partial file, Esc: nothing touched")
        << Chosen::ThisPartial << kEscapeKey << false << kEtag << Expect::Untouched;
    QTest::newRow("this video's partial file, the close box: nothing touched")
        << Chosen::ThisPartial << kCloseBox << false << kEtag << Expect::Untouched;
    QTest::newRow("the server's file changed length: the partial file untouched")
        << Chosen::ThisPartial << yes << true << kEtag << Expect::Changed;
    QTest::newRow("the server's file changed its ETag only: the partial file untouched")
        << Chosen::ThisPartial << yes << false << QByteArray("\"e2\"") << Expect::Changed;
    QTest::newRow("another video's partial file: replaced, no question")
        << Chosen::OtherVideo << 0 << false << kEtag << Expect::Replaced;
    QTest::newRow("a complete download: replaced, no question")
        << Chosen::Complete << 0 << false << kEtag << Expect::Replaced;
    QTest::newRow("a file without a record: replaced, no question")
        << Chosen::NoRecord << 0 << false << kEtag << Expect::Replaced;
    QTest::newRow("attributes cannot be set: replaced, no question, nothing recorded")
        << Chosen::AttributesFail << 0 << false << kEtag << Expect::Replaced;
    QTest::newRow("a file system without user attributes: replaced, no question")
        << Chosen::NoAttributes << 0 << false << kEtag << Expect::Replaced;
}

void tst_MainWindow::continueChosenFile()
{
    QFETCH(Chosen, chosen);
    QFETCH(int, answer);
    QFETCH(bool, serverChangedLength);
    QFETCH(QByteArray, serverEtag);
    QFETCH(Expect, expect);

    QTemporaryDir target;
    if (!keepsAttributes(target.path()))
        QSKIP("the temporary folder's file system keeps no user attributes");
    const QByteArray video = randomBytes(600000, 11);
    const QByteArray served = serverChangedLength ? randomBytes(500000, 12) : video;
    serveSite("v", [served, serverEtag](const RecordedRequest &request) {
        ScriptedReply reply = servedVideo(served, serverEtag, request);
        reply.stallAtBodyByte = -1; // long enough to see what the window shows before any answer
        reply.stallMs = 300;
        return reply;
    });

    const QString path = target.filePath(QStringLiteral("v.flv"));
    const qint64 held = 250000;
    // A complete record on a short file too: the state alone must keep the question away.
    const QByteArray before = video.left(held);
    DownloadRecord earlier{kPlayPage, videoAddress(), video.size(),
                           kEtag,     kModified,      DownloadRecord::State::Partial};
    if (chosen == Chosen::OtherVideo)
        earlier.videoUrl = QString::fromLatin1("http://" + videoHost() + "/up/flv/2009/03/15/other.flv");
    if (chosen == Chosen::Complete)
        earlier.state = DownloadRecord::State::Complete;
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), qint64(before.size()));
        FdFileAttributes attributes(file.handle());
        if (chosen != Chosen::NoRecord && chosen != Chosen::AttributesFail && chosen != Chosen::NoAttributes)
            QVERIFY(writeDownloadRecord(attributes, earlier));
    }

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    if (chosen == Chosen::AttributesFail || chosen == Chosen::NoAttributes) {
        w.fileAttributes = [chosen](int) -> std::unique_ptr<FileAttributes> {
            auto attributes = std::make_unique<MemoryAttributes>();
            attributes->failSets = chosen == Chosen::AttributesFail;
            attributes->supported = chosen != Chosen::NoAttributes;
            return attributes;
        };
    }
    w.Edit1->setText(kPlayPage);

    // What the window shows while the first request waits for its answer.
    int barValue = -1;
    QString label9, label11;
    bool red = false;
    std::optional<DownloadRecord> recordWhileWaiting;
    ActOnce watcher(
        &w, [&] { return !videoRequests().isEmpty(); },
        [&] {
            recordWhileWaiting = recordOf(path);
            barValue = w.ProgressBar1->value();
            label9 = w.Label9->text();
            label11 = w.Label11->text();
            red = barIsRed();
        });

    ModalScript script;
    SaveSeen save;
    BoxSeen overwrite, question, failure;
    script.then(answerSave(&save, path));
    // The save dialog asks before replacing any file but one it is about to offer to continue:
    // agreeing to replace it first would be agreeing to lose what it holds.
    if (answer == kNoQuestion)
        script.then(answerBox(&overwrite, QMessageBox::Yes));
    else if (answer == kEscapeKey || answer == kCloseBox)
        script.then(dismissBox(&question, answer == kEscapeKey ? Dismiss::EscapeKey : Dismiss::CloseBox));
    else
        script.then(answerBox(&question, QMessageBox::StandardButton(answer)));
    if (expect == Expect::Changed)
        script.then(answerBox(&failure));
    const QString label9Before = w.Label9->text();
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    watcher.stop();
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    if (answer != kNoQuestion) {
        QCOMPARE(question.text,
                 continueQuestion(path, QStringLiteral("已下载 244.1 千字节，共 585.9 千字节。")));
        QCOMPARE(question.icon, QMessageBox::Question);
        QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        const QMap<QMessageBox::StandardButton, QString> texts{
            {QMessageBox::Yes, QStringLiteral("继续下载(&C)")},
            {QMessageBox::No, QStringLiteral("重新下载(&R)")},
            {QMessageBox::Cancel, QStringLiteral("取消")}};
        QCOMPARE(question.buttonTexts, texts);
        QCOMPARE(question.defaultButton, QMessageBox::Yes);
        QCOMPARE(question.escapeButton, QMessageBox::Cancel);
        QCOMPARE(question.textFormat, Qt::PlainText);
        QVERIFY(!question.running);
    }
    if (expect == Expect::Untouched) {
        // As after cancelling the save dialog: nothing asked of the server, file and record as
        // they were, the address box ready for another try.
        QVERIFY(videoRequests().isEmpty());
        QVERIFY(readAll(path) == before);
        QCOMPARE(recordOf(path), std::optional<DownloadRecord>(earlier));
        QVERIFY(!watcher.done());
        QVERIFY(!w.Running);
        QVERIFY(w.Edit1->isEnabled());
        QCOMPARE(w.focusWidget(), w.Edit1);
        QVERIFY(w.Button1->isEnabled());
        QVERIFY(w.ProgressBar1->maximum() > 0); // no marquee
        QVERIFY(!w.Button3->isEnabled());
        QVERIFY(w.Label8->text().isEmpty());
        QCOMPARE(w.Label9->text(), label9Before);
        return;
    }
    const QList<RecordedRequest> requests = videoRequests();
    QCOMPARE(requests.size(), 1);
    const bool continued = expect != Expect::Replaced;
    QCOMPARE(requests[0].header("range"),
             continued ? "bytes=" + QByteArray::number(held) + '-' : QByteArray());

    QVERIFY(watcher.done());
    // A file being replaced carries no record until the new answer's body begins, so a crash
    // in between leaves nothing that vouches for it; a continued one keeps its own.
    if (expect == Expect::Replaced)
        QVERIFY(!recordWhileWaiting);
    else
        QCOMPARE(recordWhileWaiting, std::optional<DownloadRecord>(earlier));
    const std::optional<DownloadRecord> after = recordOf(path);
    switch (expect) {
    case Expect::Continued:
        QVERIFY(readAll(path) == video);
        // The held bytes were shown before the first answer, as after an interruption.
        QCOMPARE(barValue, int(held));
        QCOMPARE(label9, QStringLiteral("585.9 千字节"));
        QCOMPARE(label11, QStringLiteral("244.1 千字节(41.7%)"));
        QVERIFY(red);
        QCOMPARE(w.Label11->text(), QStringLiteral("585.9 千字节(100.0%)"));
        QVERIFY(w.Button3->isEnabled());
        QVERIFY(after);
        QCOMPARE(after->state, DownloadRecord::State::Complete);
        QCOMPARE(after->total, video.size());
        QCOMPARE(after->etag, kEtag);
        break;
    case Expect::Replaced:
        QVERIFY(readAll(path) == video);
        if (chosen == Chosen::AttributesFail || chosen == Chosen::NoAttributes) {
            QVERIFY(!after); // nothing recorded, and the download as before
            QVERIFY(w.Button3->isEnabled());
            QVERIFY(!w.Button1->isEnabled());
            break;
        }
        QVERIFY(after);
        QCOMPARE(after->state, DownloadRecord::State::Complete);
        QCOMPARE(after->videoUrl, videoAddress());
        QCOMPARE(after->originUrl, kPlayPage);
        QCOMPARE(after->total, video.size());
        QCOMPARE(after->etag, kEtag);
        QCOMPARE(after->lastModified, kModified);
        break;
    case Expect::Changed:
        QCOMPARE(failure.text, changedMessage(path));
        QCOMPARE(failure.icon, QMessageBox::Critical);
        QVERIFY(readAll(path) == before);
        QCOMPARE(after, std::optional<DownloadRecord>(earlier)); // still the partial download it was
        QVERIFY(w.Edit1->isEnabled());
        QVERIFY(w.Button1->isEnabled());
        QVERIFY(!w.Running);
        break;
    case Expect::Untouched:
        break; // checked above
    }
}

void tst_MainWindow::continueAfterClosedWindow_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("继续下载: continued from what the file holds") << int(QMessageBox::Yes);
    QTest::newRow("重新下载: replaced, from 0") << int(QMessageBox::No);
}

// A download ended by closing the window; a new window that chooses the same file.
void tst_MainWindow::continueAfterClosedWindow()
{
    QFETCH(int, answer);

    QTemporaryDir target;
    if (!keepsAttributes(target.path()))
        QSKIP("the temporary folder's file system keeps no user attributes");
    const QByteArray video = randomBytes(600000, 13);
    auto answers = std::make_shared<std::atomic<int>>(0);
    serveSite("v", [video, answers](const RecordedRequest &request) {
        ScriptedReply reply = servedVideo(video, kEtag, request);
        if ((*answers)++ == 0) {
            reply.stallAtBodyByte = 200000;
            reply.stallMs = 1500;
        }
        return reply;
    });
    const QString path = target.filePath(QStringLiteral("v.flv"));

    {
        QVERIFY(openWindow());
        TForm_Main &w = *m_window;
        w.Edit1->setText(kPlayPage);
        ActOnce closer(
            &w, [&] { return receivingBytes(w); }, [&] { w.close(); });
        ModalScript script;
        SaveSeen save;
        BoxSeen closing;
        script.then(answerSave(&save, path));
        script.then(answerBox(&closing, QMessageBox::Yes));
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        closer.stop();
        QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
        QVERIFY(!w.isVisible());
        m_window.reset();
    }
    const QByteArray partial = readAll(path);
    QVERIFY(partial.size() > 0);
    QVERIFY(partial.size() < video.size());
    QCOMPARE(partial, video.left(partial.size()));
    const std::optional<DownloadRecord> left = recordOf(path);
    QVERIFY(left);
    QCOMPARE(left->state, DownloadRecord::State::Partial);
    QCOMPARE(left->total, video.size());
    m_server.clearRequests();

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(kPlayPage);
    ModalScript script;
    SaveSeen save;
    BoxSeen question;
    script.then(answerSave(&save, path));
    script.then(answerBox(&question, QMessageBox::StandardButton(answer)));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(question.text,
             continueQuestion(
                 path, QStringLiteral("已下载 %1，共 585.9 千字节。").arg(FormatSize(partial.size()))));
    QVERIFY(readAll(path) == video);
    const QList<RecordedRequest> requests = videoRequests();
    QCOMPARE(requests.size(), 1);
    if (answer == QMessageBox::Yes)
        QCOMPARE(requests[0].header("range"), "bytes=" + QByteArray::number(partial.size()) + '-');
    else
        QVERIFY(!requests[0].hasHeader("range"));
    QCOMPARE(recordOf(path)->state, DownloadRecord::State::Complete);
}

namespace {

// What happens to the chosen file while the question to continue is up.
enum class WhileAsked { Appended, Replaced, FolderRemoved };

} // namespace

void tst_MainWindow::fileChangedWhileAsked_data()
{
    QTest::addColumn<WhileAsked>("change");
    QTest::addColumn<int>("answer");
    QTest::newRow("appended to, 继续下载") << WhileAsked::Appended << int(QMessageBox::Yes);
    QTest::newRow("replaced by another file, 继续下载") << WhileAsked::Replaced << int(QMessageBox::Yes);
    QTest::newRow("its folder removed, 重新下载") << WhileAsked::FolderRemoved << int(QMessageBox::No);
}

// The answer acts on the file the question described or not at all: nothing is requested, no
// file is touched, the window says why and gives the controls back.
void tst_MainWindow::fileChangedWhileAsked()
{
    QFETCH(WhileAsked, change);
    QFETCH(int, answer);

    QTemporaryDir target;
    if (!keepsAttributes(target.path()))
        QSKIP("the temporary folder's file system keeps no user attributes");
    const QByteArray video = randomBytes(600000, 15);
    serveSite("v", [video](const RecordedRequest &request) { return servedVideo(video, kEtag, request); });
    const QString folder = target.filePath(QStringLiteral("videos"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/v.flv");
    const QString aside = target.filePath(QStringLiteral("aside.flv"));
    const QByteArray before = video.left(250000);
    const DownloadRecord earlier{kPlayPage, videoAddress(), video.size(),
                                 kEtag,     kModified,      DownloadRecord::State::Partial};
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), qint64(before.size()));
        FdFileAttributes attributes(file.handle());
        QVERIFY(writeDownloadRecord(attributes, earlier));
    }

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(kPlayPage);
    ModalScript script;
    SaveSeen save;
    BoxSeen question, refused;
    script.then(answerSave(&save, path));
    const ModalScript::Step answerQuestion = answerBox(&question, QMessageBox::StandardButton(answer));
    script.then([&](QWidget *modal) {
        switch (change) {
        case WhileAsked::Appended: {
            QFile file(path);
            if (file.open(QIODevice::Append))
                file.write(QByteArray(5000, 'x'));
            break;
        }
        case WhileAsked::Replaced:
            QFile::rename(path, aside);
            QFile::copy(aside, path);
            break;
        case WhileAsked::FolderRemoved:
            QFile::rename(path, aside);
            QDir(folder).removeRecursively();
            break;
        }
        return answerQuestion(modal);
    });
    script.then(answerBox(&refused));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(refused.text,
             QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path)
                 + QStringLiteral(" 失败：询问期间文件已被改动、移动、删除或替换，没有下载，文件保持原样。"));
    QCOMPARE(refused.icon, QMessageBox::Critical);
    QVERIFY(videoRequests().isEmpty());
    switch (change) {
    case WhileAsked::Appended:
        QVERIFY(readAll(path) == before + QByteArray(5000, 'x'));
        QCOMPARE(recordOf(path), std::optional<DownloadRecord>(earlier));
        break;
    case WhileAsked::Replaced:
    case WhileAsked::FolderRemoved:
        QVERIFY(readAll(aside) == before);
        QCOMPARE(recordOf(aside), std::optional<DownloadRecord>(earlier));
        break;
    }
    QVERIFY(!w.Running);
    QVERIFY(w.Edit1->isEnabled());
    QCOMPARE(w.focusWidget(), w.Edit1);
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(w.ProgressBar1->maximum() > 0); // no marquee
    QVERIFY(w.Label8->text().isEmpty());
    QVERIFY(!w.Button3->isEnabled());
}

void tst_MainWindow::questionKeys_data()
{
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<bool>("restarted");
    QTest::newRow("r alone does not answer") << QKeyCombination(Qt::Key_R) << false;
    QTest::newRow("Shift+R does not answer") << QKeyCombination(Qt::ShiftModifier, Qt::Key_R) << false;
    QTest::newRow("Alt+R: 重新下载") << QKeyCombination(Qt::AltModifier, Qt::Key_R) << true;
}

// The answer that throws the held bytes away is never one unmodified key away.
void tst_MainWindow::questionKeys()
{
    QFETCH(QKeyCombination, key);
    QFETCH(bool, restarted);

    QTemporaryDir target;
    if (!keepsAttributes(target.path()))
        QSKIP("the temporary folder's file system keeps no user attributes");
    const QByteArray video = randomBytes(600000, 16);
    serveSite("v", [video](const RecordedRequest &request) { return servedVideo(video, kEtag, request); });
    const QString path = target.filePath(QStringLiteral("v.flv"));
    const qint64 held = 250000;
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(video.left(held)), held);
        FdFileAttributes attributes(file.handle());
        QVERIFY(writeDownloadRecord(attributes, {kPlayPage, videoAddress(), video.size(), kEtag, kModified,
                                                 DownloadRecord::State::Partial}));
    }

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(kPlayPage);
    ModalScript script;
    SaveSeen save;
    bool restartPressed = false;
    script.then(answerSave(&save, path));
    script.then([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box || !box->button(QMessageBox::No))
            return false;
        // Typed as the user types: into the active question, to its focused button. A button
        // that a key answers is pressed at once and clicked a moment later.
        modal->activateWindow();
        if (!QTest::qWaitForWindowActive(modal) || !modal->focusWidget())
            return false;
        // Alt+R is a shortcut, and shortcuts go to the focus window, which follows the window
        // system a little after the widget reports itself active.
        if (!QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == modal->windowHandle(); }))
            return false;
        QSignalSpy pressed(box->button(QMessageBox::No), &QAbstractButton::pressed);
        QTest::keyClick(modal->focusWidget(), key.key(), key.keyboardModifiers());
        restartPressed = !pressed.isEmpty();
        if (!restartPressed)
            box->button(QMessageBox::Yes)->click();
        return true;
    });
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(restartPressed, restarted);
    const QList<RecordedRequest> requests = videoRequests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].header("range"),
             restarted ? QByteArray() : "bytes=" + QByteArray::number(held) + '-');
    QVERIFY(readAll(path) == video);
}

// While the video comes, its file is deleted: the window says so within seconds, while the
// server still holds back the rest, and gives the controls back.
void tst_MainWindow::fileGoneWhileRunning()
{
    const QByteArray video = randomBytes(400000, 17);
    const int stallMs = 20000;
    serveSite("v", [video, stallMs](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::fileRange(video, request);
        reply.stallAtBodyByte = 100000;
        reply.stallMs = stallMs;
        return reply;
    });
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(kPlayPage);
    QElapsedTimer sinceGone;
    ActOnce remover(
        &w, [&] { return receivingBytes(w); },
        [&] {
            QFile::remove(path);
            sinceGone.start();
        });
    ModalScript script;
    SaveSeen save;
    BoxSeen failure;
    qint64 noticedAfter = -1;
    script.then(answerSave(&save, path));
    script.then([&](QWidget *modal) {
        noticedAfter = sinceGone.isValid() ? sinceGone.elapsed() : -1;
        return answerBox(&failure)(modal);
    });
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    remover.stop();
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QVERIFY(remover.done());
    QCOMPARE(failure.text, QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path)
                               + QStringLiteral(" 失败：文件已被移动、删除或替换。"));
    QVERIFY2(noticedAfter >= 0 && noticedAfter < stallMs / 2, qPrintable(QString::number(noticedAfter)));
    QCOMPARE(videoRequests().size(), 1);
    QVERIFY(!QFile::exists(path));
    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(!w.Running);
}

// While one window writes a file, a second window that chooses the same file is told that
// it cannot be created, and the first download goes on untouched.
void tst_MainWindow::secondWindowOnTheSameFile()
{
    const QByteArray video = randomBytes(600000, 14);
    auto answers = std::make_shared<std::atomic<int>>(0);
    serveSite("v", [video, answers](const RecordedRequest &request) {
        ScriptedReply reply = servedVideo(video, kEtag, request);
        if ((*answers)++ == 0) {
            reply.stallAtBodyByte = 200000;
            reply.stallMs = 1000;
        }
        return reply;
    });
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(kPlayPage);

    std::unique_ptr<TForm_Main> second;
    ActOnce starter(
        &w, [&] { return receivingBytes(w); },
        [&] {
            second = std::make_unique<TForm_Main>(MainWindowSetup{m_iniPath, QStringLiteral("about:blank")});
            second->show();
            second->Edit1->setText(kPlayPage);
            second->Button1->click();
        });

    ModalScript script;
    SaveSeen save, secondSave;
    BoxSeen overwrite, refused;
    script.then(answerSave(&save, path));
    script.then(answerSave(&secondSave, path));
    script.then(answerBox(&overwrite, QMessageBox::Yes));
    script.then(answerBox(&refused));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    starter.stop();
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QVERIFY(starter.done());

    QCOMPARE(refused.text, QStringLiteral("创建文件 ") + QDir::toNativeSeparators(path)
                               + QStringLiteral(" 失败：另一个下载窗口正在写入这个文件。"));
    QCOMPARE(refused.icon, QMessageBox::Critical);
    QVERIFY(second->Edit1->isEnabled());
    QVERIFY(!second->Running);
    // The first download went on and finished, its file whole.
    QVERIFY(readAll(path) == video);
    QCOMPARE(videoRequests().size(), 1);
    QVERIFY(w.Button3->isEnabled());
    second.reset();
}

void tst_MainWindow::savedVideoChecks_data()
{
    QTest::addColumn<QByteArray>("served"); // the video's bytes on the server
    QTest::addColumn<qint64>("cutAt");      // the first answer is cut there (0: not cut)
    QTest::addColumn<QString>("notice");    // %1 for the path; empty: no message at all

    const QByteArray flv = flvFile(30, 20000, 41);
    const QList<qint64> t = flvTagStarts(flv);
    QTest::newRow("sound video, resumed inside a tag header") << flv << t[12] + 5 << QString();
    // The server's copy ends inside a tag: whole up to that tag's start.
    const QByteArray truncated = flv.left(t[20] + 5000);
    QTest::newRow("truncated on the server")
        << truncated << qint64(0)
        << QStringLiteral("文件 %1 中的视频只有前 ") + FormatSize(t[20])
               + QString::asprintf("(%.1f%%)", 100.0 * double(t[20]) / double(truncated.size()))
               + QStringLiteral(" 是完整的：服务器上的文件不完整或已损坏，视频可能会在那里停止播放。");
    QByteArray brokenAtOnce = flv;
    brokenAtOnce[t[0]] = char(0x55); // the first tag's type
    QTest::newRow("broken from the first tag on")
        << brokenAtOnce << qint64(0)
        << QStringLiteral(
               "文件 %1 中的视频没有任何完整的部分：服务器上的文件不完整或已损坏，视频可能无法播放。");
    QTest::newRow("expired address: a web page")
        << QByteArray(
               "<!DOCTYPE html>\n<html><head><title>链接已失效</title></head><body>请重新打开页面。</body>"
               "</html>\n")
        << qint64(0)
        << QStringLiteral("下载的文件 %1 不是视频：服务器发来的是一个网页，而不是视频。视频地址可能已经过期，"
                          "请重新打开视频页面后再下载。");
}

void tst_MainWindow::nothingToSave_data()
{
    QTest::addColumn<bool>("emptyVideo"); // else: resumes that bring nothing, again and again
    QTest::addColumn<QString>("why");
    QTest::newRow("the server's video is 0 bytes")
        << true << QStringLiteral(" 失败：服务器发来的文件是空的（0 字节），其中没有视频。");
    QTest::newRow("resumed answers that add nothing")
        << false << QStringLiteral(" 失败：连续 3 次请求都没有使文件增长，下载已停止。");
}

// A download that cannot bring a video ends as a failure, never as a quiet success.
void tst_MainWindow::nothingToSave()
{
    QFETCH(bool, emptyVideo);
    QFETCH(QString, why);

    const QByteArray video = randomBytes(100000, 16);
    auto count = std::make_shared<std::atomic<int>>(0);
    serveSite("v", [emptyVideo, video, count](const RecordedRequest &request) {
        if (emptyVideo)
            return ScriptedReply::ok(QByteArray());
        if ((*count)++ == 0) {
            ScriptedReply reply = ScriptedReply::fileRange(video, request);
            reply.cutAfterBodyBytes = 1000;
            return reply;
        }
        return ScriptedReply::status(206, QByteArray(), {{"Content-Range", "bytes 1000-999/100000"}});
    });
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.transferOptions.firstPauseMs = 10;
    w.transferOptions.maxPauseMs = 20;
    w.transferOptions.passesWithoutGrowth = 3;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    BoxSeen box;
    const QString problem = startThenAnswerBox(path, &box);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QCOMPARE(box.text, QStringLiteral("下载文件 ") + QDir::toNativeSeparators(path) + why);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(videoRequests().size(), emptyVideo ? 1 : 4);
    QCOMPARE(readAll(path), emptyVideo ? QByteArray() : video.left(1000));
    // Nothing vouches for the file: its record says it is unfinished.
    if (keepsAttributes(target.path())) {
        const std::optional<DownloadRecord> record = recordOf(path);
        QVERIFY(record);
        QCOMPARE(record->state, DownloadRecord::State::Partial);
    }
    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(!w.Running);
}

void tst_MainWindow::savedVideoChecks()
{
    // A download that HTTP calls complete is looked into: a page or a damaged video is named
    // in a warning after the finishing steps; the file stays and the window ends as always.
    QFETCH(QByteArray, served);
    QFETCH(qint64, cutAt);
    QFETCH(QString, notice);

    auto count = std::make_shared<std::atomic<int>>(0);
    serveSite("v", [served, cutAt, count](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::fileRange(served, request);
        if ((*count)++ == 0 && cutAt > 0)
            reply.cutAfterBodyBytes = cutAt;
        return reply;
    });
    QTemporaryDir target;
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://www.tavu.example/play/good"));
    const QString path = target.filePath(QStringLiteral("v.flv"));

    ModalScript script;
    SaveSeen save;
    BoxSeen box;
    script.then(answerSave(&save, path));
    if (!notice.isEmpty())
        script.then(answerBox(&box));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));

    QCOMPARE(readAll(path), served);
    QCOMPARE(videoRequests().size(), cutAt > 0 ? 2 : 1);
    if (!notice.isEmpty()) {
        QCOMPARE(box.text, notice.arg(QDir::toNativeSeparators(path)));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.textFormat, Qt::PlainText);
        // Shown once the download has ended like any complete one.
        QVERIFY(!box.running);
        QCOMPARE(box.label10, QStringLiteral("0 字节/秒"));
    }
    QCOMPARE(w.Label11->text(), FormatSize(served.size()) + QStringLiteral("(100.0%)"));
    QVERIFY(!w.Running);
    QVERIFY(w.Button3->isEnabled());
    QVERIFY(w.Button4->isEnabled());
    QVERIFY(!w.Edit1->isEnabled());
    QVERIFY(!w.Button1->isEnabled());
    // Where the file keeps a record, it says whether the video was found whole.
    if (const std::optional<DownloadRecord> record = recordOf(path))
        QCOMPARE(record->state,
                 notice.isEmpty() ? DownloadRecord::State::Verified : DownloadRecord::State::Complete);
}

void tst_MainWindow::otherCopyJoinedAtResume()
{
    // Cut inside a tag; the resume is answered from another video of the same length, without
    // a validator. The bytes of that answer are taken back and the changed file is reported.
    const QByteArray video = flvFile(30, 20000, 51);
    const QByteArray other = flvFile(30, 20000, 52).leftJustified(video.size(), 'x', true);
    const qint64 cutAt = flvTagStarts(video).at(10) + 777;
    auto count = std::make_shared<std::atomic<int>>(0);
    serveSite("v", [=](const RecordedRequest &request) {
        const bool first = (*count)++ == 0;
        ScriptedReply reply = ScriptedReply::fileRange(first ? video : other, request);
        if (first)
            reply.cutAfterBodyBytes = cutAt;
        return reply;
    });
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    BoxSeen box;
    const QString problem = downloadGoodPageThenAnswerBox(path, &box);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    TForm_Main &w = *m_window;

    QCOMPARE(box.text, changedMessage(path));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(readAll(path) == video.left(cutAt));
    QCOMPARE(videoRequests().size(), 2);
    QVERIFY(w.Edit1->isEnabled());
    QVERIFY(w.Button1->isEnabled());
    QVERIFY(!w.Running);
}

// ---- Addresses handed over from outside ------------------------------------------------------

void tst_MainWindow::startAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message"); // empty: the save dialog comes
    QTest::addColumn<int>("pageRequests");

    QTest::newRow("play page") << QStringLiteral("http://www.tavu.example/play/good") << QString() << 1;
    QTest::newRow("not a play page") << QStringLiteral("http://www.tavu.example/play/no-title")
                                     << QStringLiteral("地址不是Tavu视频展示页#1") << 1;
    QTest::newRow("a file is not fetched")
        << QStringLiteral("file:///etc/passwd") << QStringLiteral("获取页面信息失败") << 0;
    QTest::newRow("a path is not fetched")
        << QStringLiteral("/etc/passwd") << QStringLiteral("获取页面信息失败") << 0;
}

// Started with an address, the window starts by itself once it is on the screen, and from
// there the road is the one of "开始".
void tst_MainWindow::startAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, message);
    QFETCH(int, pageRequests);

    serveSite("v", {});
    ModalScript script;
    SaveSeen save;
    BoxSeen box;
    if (message.isEmpty())
        script.then(answerSave(&save, QString())); // cancelled: the window is idle again
    else
        script.then(answerBox(&box));

    m_window = std::make_unique<TForm_Main>(MainWindowSetup{m_iniPath, QStringLiteral("about:blank")});
    m_window->desktop->setBus(std::make_unique<DesktopBus>(QDBusConnection(QStringLiteral("no bus"))));
    TForm_Main &w = *m_window;
    auto clipboard = std::make_unique<HeldClipboard>();
    const HeldClipboard *held = clipboard.get();
    w.startAddress->clipboard = std::move(clipboard);
    w.takeStartAddress(address);
    QCOMPARE(w.Edit1->text(), address);
    QCoreApplication::processEvents();
    QVERIFY(w.Button1->isEnabled()); // not before the window shows
    QVERIFY(m_server.requests().isEmpty());

    w.show();
    w.activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(script.stepsDone() == 1, 30000); // no key pressed
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    if (message.isEmpty())
        QCOMPARE(save.proposedName, QStringLiteral("v.flv"));
    else
        QCOMPARE(box.text, message);
    QTRY_VERIFY(w.Button1->isEnabled());
    QVERIFY(w.Edit1->isEnabled());
    QCOMPARE(w.Edit1->text(), address);
    QCOMPARE(m_server.requests().size(), pageRequests);
    QCOMPARE(held->reads, 0); // an address was given

    // Once only: showing the window again starts nothing.
    w.hide();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();
    QVERIFY(w.Button1->isEnabled());
    QCOMPARE(m_server.requests().size(), pageRequests);
}

void tst_MainWindow::dropOnAddressBox_data()
{
    QTest::addColumn<QByteArray>("uriList"); // null: none in the drop
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("boxAfter"); // the old text stays when the drop is refused

    const QString old = QStringLiteral("http://old/");
    const QString play = QStringLiteral("http://www.tavu.example/play/good");
    QTest::newRow("link from a page (text/uri-list)")
        << QByteArray("http://www.tavu.example/play/good\r\n") << QStringLiteral("链接") << play;
    QTest::newRow("address bar text (text/plain)")
        << QByteArray() << (QStringLiteral(" ") + play + u'\n') << play;
    QTest::newRow("any one line of text") << QByteArray() << QStringLiteral("视频") << QStringLiteral("视频");
    QTest::newRow("two lines refused") << QByteArray() << (play + u'\n' + play) << old;
    QTest::newRow("control character refused") << QByteArray()
                                               << QStringLiteral("http://a/\x01"
                                                                 "b")
                                               << old;
    QTest::newRow("a local file refused")
        << QByteArray("file:///etc/passwd\r\n") << QStringLiteral("/etc/passwd") << old;
    QByteArray manyFiles;
    for (int i = 0; i < 10000; ++i)
        manyFiles += "file:///home/u/video-" + QByteArray::number(i) + ".flv\r\n";
    QTest::newRow("10 000 files refused") << manyFiles << QString() << old;
    QTest::newRow("1 MB text refused") << QByteArray() << (play + QString(1 << 20, u'x')) << old;
}

// A drop replaces the box's text and does not start; what the box cannot take is refused.
void tst_MainWindow::dropOnAddressBox()
{
    QFETCH(QByteArray, uriList);
    QFETCH(QString, text);
    QFETCH(QString, boxAfter);

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(QStringLiteral("http://old/"));
    w.Edit1->setCursorPosition(3);
    QMimeData data;
    if (!uriList.isNull())
        data.setData(QStringLiteral("text/uri-list"), uriList);
    if (!text.isNull())
        data.setText(text);

    const DragSeen seen = dragAndDrop(w.Edit1, data);
    const bool taken = boxAfter != QStringLiteral("http://old/");
    QCOMPARE(seen.entered, taken);
    QCOMPARE(seen.moved, taken);
    QCOMPARE(seen.dropped, taken);
    QCOMPARE(w.Edit1->text(), boxAfter);
    QCoreApplication::processEvents();
    QVERIFY(w.Button1->isEnabled()); // not started
    QVERIFY(m_server.requests().isEmpty());

    // Elsewhere in the window nothing takes it.
    for (QWidget *other : {static_cast<QWidget *>(w.Label1), static_cast<QWidget *>(w.Button1),
                           static_cast<QWidget *>(w.ProgressBar1), static_cast<QWidget *>(w.Label9)}) {
        const DragSeen outside = dragAndDrop(other,
                                             *linkDrop(QStringLiteral("http://www.tavu.example/play/x")));
        QVERIFY2(!outside.entered && !outside.moved && !outside.dropped, qPrintable(other->objectName()));
    }
    QCOMPARE(w.Edit1->text(), boxAfter);
}

// While a run goes on and after a download the box is disabled, and a drop is refused.
void tst_MainWindow::dropRefusedWhileBusyAndAfter()
{
    const QByteArray video = randomBytes(600 * 1024, 27);
    const QByteArray page = playPage("v");
    const QByteArray host = videoHost();
    m_server.setHandler([=](const RecordedRequest &request) {
        if (request.host() == kPageHost)
            return ScriptedReply::ok(page);
        if (request.host() == host && request.path() == kVideoPath) {
            ScriptedReply reply = ScriptedReply::fileRange(video, request);
            reply.stallAtBodyByte = 200000;
            reply.stallMs = 2000;
            return reply;
        }
        return ScriptedReply::status(404, "not here");
    });
    QTemporaryDir target;
    QVERIFY(target.isValid());
    const QString path = target.filePath(QStringLiteral("v.flv"));
    const QString play = QStringLiteral("http://www.tavu.example/play/good");

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    w.Edit1->setText(play);

    std::optional<DragSeen> during;
    QTimer dropper;
    connect(&dropper, &QTimer::timeout, &w, [&] {
        if (!during && w.Running && QFileInfo(path).size() >= 200000)
            during = dragAndDrop(w.Edit1, *linkDrop(QStringLiteral("http://www.tavu.example/play/other")));
    });
    dropper.start(50);
    ModalScript script;
    SaveSeen save;
    script.then(answerSave(&save, path));
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    dropper.stop();
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    QCOMPARE(readAll(path), video);

    QVERIFY2(during.has_value(), "no drop made while the video flowed");
    QVERIFY(!during->entered);
    QVERIFY(!during->moved);
    QVERIFY(!during->dropped);

    const DragSeen after = dragAndDrop(w.Edit1,
                                       *textDrop(QStringLiteral("http://www.tavu.example/play/other")));
    QVERIFY(!after.entered && !after.moved && !after.dropped);
    QCOMPARE(w.Edit1->text(), play);
}

// The banner's web view would navigate to a dropped link; the window never lets it have one.
void tst_MainWindow::dropOnBannerRefused()
{
    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    QTRY_VERIFY_WITH_TIMEOUT(w.WebBrowser1 != nullptr, 60000);
    QWidget *view = w.WebBrowser1->widget();
    // The engine makes the widget that draws the page once the view is shown.
    QTRY_VERIFY_WITH_TIMEOUT(!view->findChildren<QWidget *>().isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(view->findChildren<QWidget *>().constFirst()->isVisible(), 60000);

    QList<QWidget *> targets{view};
    targets += view->findChildren<QWidget *>();
    const QString link = QStringLiteral("http://www.tavu.example/play/good");
    QSignalSpy urls(view, SIGNAL(urlChanged(QUrl)));
    QVERIFY(urls.isValid());
    for (QWidget *target : std::as_const(targets)) {
        QVERIFY2(!target->acceptDrops(), target->metaObject()->className());
        for (const auto &data : {linkDrop(link), textDrop(link)}) {
            const DragSeen seen = dragAndDrop(target, *data);
            QVERIFY2(!seen.entered && !seen.moved && !seen.dropped, target->metaObject()->className());
        }
    }
    // A navigation would begin at once; a second is ample to see none.
    const auto navigated = [&] {
        for (const QList<QVariant> &changed : std::as_const(urls)) {
            if (changed.first().toUrl() == QUrl(link))
                return true;
        }
        return view->property("url").toUrl() == QUrl(link);
    };
    QVERIFY(!QTest::qWaitFor(navigated, 1000));
}

void tst_MainWindow::dragJudgedOnItsOwn_data()
{
    QTest::addColumn<QByteArray>("firstList");  // the drag whose source vanished over the box
    QTest::addColumn<QByteArray>("secondList"); // the next drag, which comes as a move only
    QTest::addColumn<bool>("secondTaken");

    const QByteArray link("http://www.tavu.example/play/good\r\n");
    QTest::newRow("one link accepted, then a list of two is refused")
        << link << (link + "http://www.tavu.example/play/more\r\n") << false;
    // A source that dies while asked for its data gives none.
    QTest::newRow("a source without data refused, then one link is taken") << QByteArray("") << link << true;
}

// A drag whose source vanishes ends with neither a leave nor a drop, and Qt hands the next drag
// over the box on as a move without an enter: it is judged by its own data all the same. The
// next drag's XdndEnter is sent for real. (On Wayland every drag has an enter of its own.)
void tst_MainWindow::dragJudgedOnItsOwn()
{
    QFETCH(QByteArray, firstList);
    QFETCH(QByteArray, secondList);
    QFETCH(bool, secondTaken);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("a drag from another program without a leave is an X11 matter");

    QVERIFY(openWindow());
    TForm_Main &w = *m_window;
    QWindow *handle = w.windowHandle();
    const QPoint at = w.Edit1->mapTo(&w, w.Edit1->rect().center());
    const Qt::DropActions offered = Qt::CopyAction | Qt::LinkAction;
    QMimeData first;
    first.setData(QStringLiteral("text/uri-list"), firstList);
    QMimeData second;
    second.setData(QStringLiteral("text/uri-list"), secondList);

    QDragEnterEvent enter(at, offered, &first, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &enter);
    QCOMPARE(enter.isAccepted(), !secondTaken); // the rows make the first verdict the other one

    // The source vanishes; the next drag from another program comes in.
    ClientMessages messages;
    const quint32 after = sendXdndEnter(handle);
    QVERIFY(after != 0);
    QTRY_VERIFY(messages.seen.contains(after));
    QDragMoveEvent move(at, offered, &second, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(enter.isAccepted());
    QCoreApplication::sendEvent(handle, &move);
    QCOMPARE(move.isAccepted(), secondTaken);
    QDropEvent drop(at, offered, &second, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &drop);
    QCOMPARE(drop.isAccepted(), secondTaken);
    QCOMPARE(w.Edit1->text(), secondTaken ? QStringLiteral("http://www.tavu.example/play/good") : QString());
}

void tst_MainWindow::clipboardAtStart_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("selection"); // the X11 primary selection, where there is one
    QTest::addColumn<QString>("boxAfter");

    const QString play = QStringLiteral("http://www.tavu.example/play/good");
    QTest::newRow("a play page") << (play + u'\n') << QString() << play;
    QTest::newRow("another address") << QStringLiteral("http://www.example.com/play/good") << QString()
                                     << QString();
    QTest::newRow("text") << QStringLiteral("猫和老鼠 第1集") << QString() << QString();
    QTest::newRow("two play pages") << (play + u'\n' + play) << QString() << QString();
    QTest::newRow("the selection is not the clipboard") << QStringLiteral("text") << play << QString();
}

// At start only, and only when no address was given: one play-page address is offered selected.
void tst_MainWindow::clipboardAtStart()
{
    QFETCH(QString, clipboard);
    QFETCH(QString, selection);
    QFETCH(QString, boxAfter);

    QClipboard *board = QGuiApplication::clipboard();
    if (!selection.isEmpty() && !board->supportsSelection())
        QSKIP("no primary selection on this platform");
    board->setText(clipboard, QClipboard::Clipboard);
    if (board->supportsSelection())
        board->setText(selection, QClipboard::Selection);
    const auto restore = qScopeGuard([board] {
        board->clear(QClipboard::Clipboard);
        if (board->supportsSelection())
            board->clear(QClipboard::Selection);
    });
    QTRY_COMPARE(board->text(QClipboard::Clipboard), clipboard);

    m_window = std::make_unique<TForm_Main>(MainWindowSetup{m_iniPath, QStringLiteral("about:blank")});
    m_window->desktop->setBus(std::make_unique<DesktopBus>(QDBusConnection(QStringLiteral("no bus"))));
    TForm_Main &w = *m_window;
    auto counted = std::make_unique<CountedClipboard>(std::move(w.startAddress->clipboard));
    const CountedClipboard *counter = counted.get();
    w.startAddress->clipboard = std::move(counted);
    w.takeStartAddress(QString());
    w.show();
    w.activateWindow();
    QVERIFY(waitForActive(&w));

    QCOMPARE(counter->reads, 1);
    QTRY_COMPARE(counter->answers, 1);
    QCOMPARE(w.Edit1->text(), boxAfter);
    QCOMPARE(w.Edit1->selectedText(), boxAfter);
    QCOMPARE(w.focusWidget(), w.Edit1);
    QVERIFY(m_server.requests().isEmpty()); // nothing sent because of it
    QVERIFY(w.Button1->isEnabled());

    // Never again: not when the window is activated anew, whatever the clipboard holds then.
    board->setText(QStringLiteral("http://www.tavu.example/play/later"));
    w.Edit1->clear();
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(waitForActive(&other));
    other.hide();
    w.activateWindow();
    QVERIFY(waitForActive(&w));
    QCOMPARE(counter->reads, 1);
    QVERIFY(w.Edit1->text().isEmpty());
}

// An owner that took the clipboard and then hung never holds the window: it takes keys as with
// an empty clipboard while the read waits, and an answer that does not come is no address.
void tst_MainWindow::silentClipboardOwner()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("the X11 clipboard");
    SilentClipboardOwner owner;
    QVERIFY(owner.owns());

    m_window = std::make_unique<TForm_Main>(MainWindowSetup{m_iniPath, QStringLiteral("about:blank")});
    m_window->desktop->setBus(std::make_unique<DesktopBus>(QDBusConnection(QStringLiteral("no bus"))));
    TForm_Main &w = *m_window;
    QVERIFY(dynamic_cast<X11ClipboardReader *>(w.startAddress->clipboard.get()));
    // Far longer than the program's limit, so that the read still waits however slow this run is.
    auto counted = std::make_unique<CountedClipboard>(
        std::make_unique<X11ClipboardReader>(qgetenv("DISPLAY"), std::chrono::minutes(5)));
    const CountedClipboard *clipboard = counted.get();
    w.startAddress->clipboard = std::move(counted);
    w.takeStartAddress(QString());
    w.show();
    w.activateWindow();
    QVERIFY(waitForActive(&w));
    QCOMPARE(clipboard->reads, 1);

    // A key as the X server hands it over, through the event loop.
    QCoreApplication::postEvent(
        w.Edit1, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    QTRY_COMPARE(w.Edit1->text(), QStringLiteral("a"));
    QCOMPARE(clipboard->answers, 0); // still waiting for the owner
    m_window.reset();                // and the window closes without waiting for it

    // At the program's own limit, the silent owner has given no text.
    X11ClipboardReader reader(qgetenv("DISPLAY"), std::chrono::milliseconds(300));
    std::optional<QString> answer;
    reader.read([&](const QString &text) { answer = text; });
    QVERIFY(!answer.has_value()); // never from within read()
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, QString());
}

void tst_MainWindow::enterBeforeClipboardAnswer_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("message"); // empty: the save dialog comes for the copied page

    QTest::newRow("a play page comes") << QStringLiteral("http://www.tavu.example/play/good\n") << QString();
    QTest::newRow("nothing comes: the empty box is started")
        << QString() << QStringLiteral("必须输入视频地址");
}

// Enter pressed in the empty box while the clipboard has not answered yet is kept for the
// answer: it starts what the box then holds, as if the answer had come at once.
void tst_MainWindow::enterBeforeClipboardAnswer()
{
    QFETCH(QString, clipboard);
    QFETCH(QString, message);

    serveSite("v", {});
    m_window = std::make_unique<TForm_Main>(MainWindowSetup{m_iniPath, QStringLiteral("about:blank")});
    m_window->desktop->setBus(std::make_unique<DesktopBus>(QDBusConnection(QStringLiteral("no bus"))));
    TForm_Main &w = *m_window;
    auto held = std::make_unique<HeldClipboard>();
    HeldClipboard *board = held.get();
    w.startAddress->clipboard = std::move(held);
    w.takeStartAddress(QString());
    w.show();
    w.activateWindow();
    QVERIFY(waitForActive(&w));
    QCOMPARE(board->reads, 1);

    // Answers whatever comes up: an Enter taken at once would bring its box now.
    ModalScript script;
    SaveSeen save;
    BoxSeen box;
    if (message.isEmpty())
        script.then(answerSave(&save, QString()));
    else
        script.then(answerBox(&box));
    QTest::keyClick(w.Edit1, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(script.stepsDone(), 0);
    QVERIFY(w.Button1->isEnabled()); // kept, not started on the empty box
    QVERIFY(m_server.requests().isEmpty());

    board->answer(clipboard);
    QTRY_VERIFY_WITH_TIMEOUT(script.stepsDone() == 1, 30000);
    QVERIFY2(script.finished(), qPrintable(script.unexpected().join(u'\n')));
    if (message.isEmpty())
        QCOMPARE(save.proposedName, QStringLiteral("v.flv"));
    else
        QCOMPARE(box.text, message);
    QTRY_VERIFY(w.Button1->isEnabled());
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"

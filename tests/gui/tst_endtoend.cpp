// The real program, started as its own process on an X display with the demo site as its
// proxy, driven from outside with keyboard input as a user would drive it.
//
// By default the test runs a copy of the program built beside it. TAVU_E2E_PROGRAM names an
// installed program to run in place instead (e.g. /usr/bin/TavuVDL from the package), which
// keeps its settings in the user's configuration folder and must write nothing beside itself.
#include "Desktop.h"
#include "ProgramRunner.h"
#include "tst_endtoend/TextSource.h"
#include "tst_endtoend/WaylandFocus.h"
#include "tst_endtoend/WaylandPointer.h"

#include "DemoSiteRunner.h"
#include "FakeDesktop.h"
#include "PrivateBus.h"
#include "TestFiles.h"
#include "WestonCompositor.h"
#include "download/DownloadRecord.h"
#include "download/FileAttributes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <signal.h>

namespace {

const QString kWindowTitle = QStringLiteral("Tavu视频下载器");
const QString kSaveDialogTitle = QStringLiteral("保存到");
const QString kSetupDialogTitle = QStringLiteral("设置");
constexpr qint64 kCutEvery = 300000;

// Polls until cond holds; false at the deadline, or once the program has ended without it.
bool waitFor(const std::function<bool()> &cond, int timeoutMs, const ProgramRunner *program = nullptr)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired() || (program && !program->isRunning()))
            return cond();
        QTest::qWait(100);
    }
    return true;
}

// The program's visible windows titled like the main window, the main window left out.
QList<qulonglong> otherWindows(const ProgramRunner &program, qulonglong mainWindow)
{
    QList<qulonglong> found = Desktop::windows(program.pid(), kWindowTitle);
    found.removeAll(mainWindow);
    return found;
}

// The first of the program's visible windows titled title, once there is one; 0 if none came
// within timeoutMs or the program ended first.
qulonglong waitForWindow(const ProgramRunner &program, const QString &title, int timeoutMs)
{
    qulonglong window = 0;
    waitFor(
        [&] {
            const QList<qulonglong> found = Desktop::windows(program.pid(), title);
            window = found.isEmpty() ? 0 : found.constFirst();
            return window != 0;
        },
        timeoutMs, &program);
    return window;
}

// Weston's own window on the X display takes the keys for its focused client: it gets the
// X keyboard.
bool focusWestonWindow()
{
    const QList<QByteArray> found = Desktop::xdotool({QStringLiteral("search"), QStringLiteral("--class"),
                                                      QStringLiteral("Weston Compositor")})
                                        .out.split('\n');
    return !found.isEmpty() && !found.first().trimmed().isEmpty()
           && Desktop::focus(found.first().trimmed().toULongLong());
}

// Waits until the program's protocol log shows the keyboard on its window of that title.
bool waitForWaylandKeyboard(ProgramRunner &program, const QString &title)
{
    return waitFor([&] { return waylandKeyboardFocus(program.output().toUtf8()).startsWith(title); }, 60000,
                   &program);
}

bool movePointer(QPoint to)
{
    return Desktop::xdotool({QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())})
               .exitCode
           == 0;
}

// Where the X pointer is; (-1, -1) if xdotool cannot tell.
QPoint pointerOnScreen()
{
    const QByteArray out = Desktop::xdotool({QStringLiteral("getmouselocation"), QStringLiteral("--shell")}).out;
    static const QRegularExpression xy(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
    const QRegularExpressionMatch m = xy.match(QString::fromLatin1(out));
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

// Where the Wayland client whose protocol log `log` reads sees the pointer over its window titled
// `title`, once it reports a position after byte `from` of the log.
std::optional<QPointF> reportedPointer(const std::function<QByteArray()> &log, const QString &title, qsizetype from,
                                       const ProgramRunner *program)
{
    WaylandPointer seen;
    const bool over = waitFor(
        [&] {
            seen = waylandPointer(log(), from);
            return seen.known && seen.title.startsWith(title);
        },
        30000, program);
    return over ? std::optional<QPointF>(QPointF(seen.x, seen.y)) : std::nullopt;
}

// Moves the pointer to `to` on weston's screen and waits until the Wayland client whose protocol
// log `log` reads reports it over its window titled `title`: the pointer is then there for the
// client, and a click lands in that window. Returns where the window's top left corner is on the
// screen, which only the compositor decides; nothing if the client never saw the pointer there.
// The pointer comes from 3 pixels down and right of `to`: only a pair of reports 3 pixels apart
// answers the two moves, not one the client had on its way before them.
std::optional<QPoint> pointInto(const std::function<QByteArray()> &log, const QString &title, QPoint to,
                                const ProgramRunner *program = nullptr)
{
    const QPoint step(3, 3);
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A move to where the pointer already is would tell the client nothing.
        QPoint before = to + step * (attempt % 2 + 1);
        if (before == pointerOnScreen())
            before = to + step * (2 - attempt % 2);
        qsizetype from = log().size();
        if (!movePointer(before))
            return std::nullopt;
        const std::optional<QPointF> first = reportedPointer(log, title, from, program);
        from = log().size();
        if (!first || !movePointer(to))
            return std::nullopt;
        const std::optional<QPointF> second = reportedPointer(log, title, from, program);
        if (!second)
            return std::nullopt;
        if (*first - *second == QPointF(before - to))
            return to - second->toPoint();
        qInfo() << "the pointer reports" << *first << *second << "do not answer the moves to" << before << to;
    }
    return std::nullopt;
}

// A click in the middle of weston's screen, where the kiosk shell shows the program's window in
// front (on it, the details area, which takes no focus), once the program has seen the pointer
// there: a window that has just appeared or come back may not have the pointer yet.
bool clickScreenMiddle(ProgramRunner &program)
{
    return pointInto([&] { return program.output().toUtf8(); }, kWindowTitle, QPoint(512, 384), &program)
           && Desktop::xdotool({QStringLiteral("click"), QStringLiteral("1")}).exitCode == 0;
}

// Another program on weston, with its protocol log, and without Qt's window frames: a click
// anywhere on its window is a click on its content. Its settings and caches are in home, not
// in those of whoever runs the tests.
QProcessEnvironment waylandClientEnvironment(const WestonCompositor &weston, const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("QT_WAYLAND_DISABLE_WINDOWDECORATION"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), weston.runtimeDir());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), weston.socketName());
    env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    return env;
}

// QTest cuts a failure's message at about a thousand bytes, far less than a protocol log: the
// logs of the processes a test drove are printed whole when it has failed, when this goes.
class LogsOnFailure final {
public:
    LogsOnFailure() = default;
    LogsOnFailure(const LogsOnFailure &) = delete;
    LogsOnFailure &operator=(const LogsOnFailure &) = delete;
    ~LogsOnFailure()
    {
        if (!QTest::currentTestFailed())
            return;
        for (const auto &[name, log] : m_logs)
            qInfo().noquote() << "--- log of" << name << "---\n" << QString::fromUtf8(log());
        qInfo().noquote() << "--- X pointer at" << pointerOnScreen();
    }
    void add(const QString &name, std::function<QByteArray()> log) { m_logs.emplace_back(name, std::move(log)); }

private:
    std::vector<std::pair<QString, std::function<QByteArray()>>> m_logs;
};

// Starts the other program on the X display; its window, or 0 (with error set) when it has none.
qulonglong startTextSourceOnX11(TextSource &source, TextSource::Way way, const QString &text, QString *error)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (!source.start(way, text, env, error))
        return 0;
    qulonglong window = 0;
    if (!waitFor(
            [&] {
                const QList<qulonglong> found = Desktop::windows(source.pid(), TextSource::kTitle);
                window = found.isEmpty() ? 0 : found.constFirst();
                return window != 0;
            },
            60000))
        *error = QStringLiteral("the other program's window did not appear\n") + QString::fromUtf8(source.output());
    return window;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::optional<DownloadRecord> recordOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readDownloadRecord(FdFileAttributes(f.handle()));
}

bool keepsAttributes(const QString &dir)
{
    QFile f(dir + QStringLiteral("/probe"));
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const bool kept = FdFileAttributes(f.handle()).set("user.tavu.probe", "1") == AttributeStatus::Ok;
    f.remove();
    return kept;
}

} // namespace

class TestEndToEnd final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void downloadsThroughInterruptions_data();
    void downloadsThroughInterruptions();
    void proxySavedInDialogIsUsed();
    void downloadsOnWayland();
    void takesTheCopiedAddress();
    void takesTheCopiedAddressOnWayland();
    void takesADroppedLink();
    void takesADroppedLinkOnWayland();
    void pageThatIsNotAPlayPageIsRefused();
    void startsWithTheAddressGiven();
    void refusedAddressFromTheDesktop();
    void engineStartupIsQuiet_data();
    void engineStartupIsQuiet();
    void damagedBannerModule_data();
    void damagedBannerModule();
    void continuesAfterKill();

private:
    // Starts the program and waits for its main window; 0 on failure (a test failure is set).
    // withSettings: a settings file pointing the proxy at the site is there before the start.
    // beforeStart runs once the program's folder is ready; false stops the start.
    qulonglong startProgram(ProgramRunner &program, DemoSiteRunner &site, bool withSettings = true,
                            const QProcessEnvironment &extraEnv = QProcessEnvironment(),
                            const std::function<bool(const ProgramRunner &)> &beforeStart = {});
    // Pastes the play page's address into the window, presses Enter and saves under the
    // proposed name in folder.
    void startAndSaveInto(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow,
                          const QString &playPageUrl, const QString &folder);
    // Saves the video through the window into the working folder and checks it byte for byte
    // and the requests that fetched it; secure: from the play page that has moved to https;
    // withBanner: the banner fetches the advertisement meanwhile.
    void download(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow, bool secure = false,
                  bool withBanner = true);
    // Closes the window with Esc and checks that the program ended well.
    void closeProgram(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow);
    void enterStartsThenCancel(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow,
                               const char *notStarted);
    void cancelThenCloseOnWayland(ProgramRunner &program, DemoSiteRunner &site);
    enum class WindowFrames { Qt, None };
    void startOnWeston(ProgramRunner &program, DemoSiteRunner &site, const WestonCompositor &weston,
                       WindowFrames frames);
    // An installed program writes nothing beside itself.
    void checkNothingBesideProgram(const ProgramRunner &program);
    // The desktop file the program names on the session bus is there (installed, for an
    // installed program), starts this program and matches its window's class.
    void checkDesktopFile(const ProgramRunner &program, const LauncherListener &dock, qulonglong mainWindow);
    QString diagnostics(ProgramRunner &program, DemoSiteRunner &site);

    QString m_programBinary;
    QString m_siteBinary;
    bool m_installed = false;
};

void TestEndToEnd::initTestCase()
{
    const QString why = Desktop::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    // The demo site is taken from beside this test, so that the two can be copied elsewhere
    // together (for a run as another user, say).
    const QString here = QCoreApplication::applicationDirPath();
    m_installed = !qEnvironmentVariableIsEmpty("TAVU_E2E_PROGRAM");
    m_programBinary = m_installed ? qEnvironmentVariable("TAVU_E2E_PROGRAM")
                                  : here + QStringLiteral("/TavuVDL");
    m_siteBinary = here + QStringLiteral("/tavu-demo-site");
    QVERIFY2(QFileInfo(m_programBinary).isExecutable(),
             qPrintable(m_programBinary
                        + (m_installed ? QStringLiteral(" is missing: install the package")
                                       : QStringLiteral(" is missing: build the TavuVDL target"))));
    if (m_installed)
        qInfo("testing the installed program %s", qPrintable(m_programBinary));
    QVERIFY2(QFileInfo(m_siteBinary).isExecutable(),
             qPrintable(m_siteBinary + QStringLiteral(" is missing: build the tavu-demo-site target")));
}

QString TestEndToEnd::diagnostics(ProgramRunner &program, DemoSiteRunner &site)
{
    return QStringLiteral("\n--- demo site ---\n%1--- program ---\n%2").arg(site.output(), program.output());
}

qulonglong TestEndToEnd::startProgram(ProgramRunner &program, DemoSiteRunner &site, bool withSettings,
                                      const QProcessEnvironment &extraEnv,
                                      const std::function<bool(const ProgramRunner &)> &beforeStart)
{
    QString error;
    program.setTrustFile(site.trustFile());
    bool ready = program.prepare(m_programBinary, withSettings ? site.port() : 0, &error);
    if (ready && beforeStart && !beforeStart(program)) {
        error = QStringLiteral("the program's folder could not be prepared for this test");
        ready = false;
    }
    if (!ready || !program.start(site.port(), &error, extraEnv)) {
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return 0;
    }
    qulonglong mainWindow = 0;
    const bool shown = waitFor(
        [&] {
            const QList<qulonglong> found = Desktop::windows(program.pid(), kWindowTitle);
            mainWindow = found.size() == 1 ? found.constFirst() : 0;
            return mainWindow != 0;
        },
        60000, &program);
    if (!shown) {
        QTest::qFail(
            qPrintable(QStringLiteral("the main window did not appear") + diagnostics(program, site)),
            __FILE__, __LINE__);
        return 0;
    }
    return mainWindow;
}

void TestEndToEnd::downloadsThroughInterruptions_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("http") << false;
    // The page that has moved to https: page, redirects and every video request over TLS.
    QTest::newRow("https") << true;
}

void TestEndToEnd::downloadsThroughInterruptions()
{
    QFETCH(bool, secure);
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {QStringLiteral("--cut-every"), QString::number(kCutEvery)}, &error),
             qPrintable(error));
    if (secure)
        QVERIFY2(!site.securePlayPageUrl().isEmpty() && !site.trustFile().isEmpty(),
                 "the demo site offers no https: build the tavu-demo-certificate target");
    QVERIFY2(site.videoSize() > 3 * kCutEvery, "the demo video is too small to be cut several times");

    // A session bus of the test's own, where a dock would listen.
    PrivateBus bus;
    QVERIFY2(bus.start(&error), qPrintable(error));
    LauncherListener dock;
    QVERIFY(dock.listenOn(bus.connect(QStringLiteral("dock"))));
    QProcessEnvironment env;
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

    ProgramRunner program(m_installed);
    const qulonglong mainWindow = startProgram(program, site, true, env);
    if (!mainWindow)
        return;
    download(program, site, mainWindow, secure);
    if (QTest::currentTestFailed())
        return;
    checkDesktopFile(program, dock, mainWindow);
    if (QTest::currentTestFailed())
        return;

    // A picture of the finished window, for people reading the test log.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QPixmap shot = screen->grabWindow(WId(mainWindow));
        if (!shot.isNull() && shot.save(QStringLiteral("tst_endtoend-finished.png")))
            qInfo("window after the download: %s",
                  qPrintable(QDir::current().filePath(QStringLiteral("tst_endtoend-finished.png"))));
    }

    closeProgram(program, site, mainWindow);
    if (QTest::currentTestFailed())
        return;

    // Nothing on disk but the video, and the settings file untouched.
    const QString saved = program.workDir() + QLatin1Char('/') + site.title() + QStringLiteral(".flv");
    QCOMPARE(QDir(program.workDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QFileInfo(saved).fileName()});
    QCOMPARE(readAll(program.settingsPath()), program.settingsWritten());
    checkNothingBesideProgram(program);
}

// With no settings file at all, the proxy is set in the dialog as a user would do it; the save
// lands where this copy keeps its settings (beside a build copy, in the user's configuration
// folder for an installed one) and the next download goes through that proxy.
void TestEndToEnd::proxySavedInDialogIsUsed()
{
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {QStringLiteral("--cut-every"), QString::number(kCutEvery)}, &error),
             qPrintable(error));

    // Qt WebEngine 6.8 takes the keyboard focus for a moment as it starts, which would eat
    // keys typed into the dialog meanwhile; the engine's start-up report says it has started.
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.webenginecontext=true"));
    ProgramRunner program(m_installed);
    const qulonglong mainWindow = startProgram(program, site, false, env);
    if (!mainWindow)
        return;
    QVERIFY2(waitFor([&] { return program.output().contains(QLatin1String("Init Parameters:")); }, 60000,
                     &program),
             qPrintable(QStringLiteral("the web engine did not start") + diagnostics(program, site)));
    const QString userFolder = program.configHome() + QStringLiteral("/TavuVDL");
    QVERIFY(!QFileInfo::exists(program.settingsPath()));

    // "设置(&S)" opens the dialog; "使用代理服务器(&U)" turns the proxy on, "主机(&H)" goes to
    // the host, Tab to the port, and Enter presses the default button "确定".
    QVERIFY(Desktop::focus(mainWindow));
    QVERIFY(Desktop::key({QStringLiteral("alt+s")}));
    const qulonglong dialog = waitForWindow(program, kSetupDialogTitle, 30000);
    QVERIFY2(dialog != 0, qPrintable(QStringLiteral("no settings dialog") + diagnostics(program, site)));
    QVERIFY(Desktop::focus(dialog));
    QVERIFY(Desktop::key({QStringLiteral("alt+u"), QStringLiteral("alt+h"), QStringLiteral("ctrl+a")}));
    QVERIFY(Desktop::type(QStringLiteral("127.0.0.1")));
    QVERIFY(Desktop::key({QStringLiteral("Tab"), QStringLiteral("ctrl+a")}));
    QVERIFY(Desktop::type(QString::number(site.port())));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    QVERIFY2(waitFor([&] { return Desktop::windows(program.pid(), kSetupDialogTitle).isEmpty(); }, 30000,
                     &program),
             qPrintable(QStringLiteral("the settings dialog did not close") + diagnostics(program, site)));

    const QByteArray expected = "[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort="
                                + QByteArray::number(site.port()) + "\r\nUsername=\r\nPassword=\r\n";
    QCOMPARE(readAll(program.settingsPath()), expected);
    if (program.installed()) {
        // The first save made the user's folder, for the user alone, and put nothing else there.
        QCOMPARE(modeOf(userFolder), mode_t(0700));
        QCOMPARE(QDir(userFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("TavuVDL.ini")});
    } else {
        QVERIFY2(!QFileInfo::exists(userFolder), "a build copy wrote into the user's configuration folder");
    }

    download(program, site, mainWindow);
    if (QTest::currentTestFailed())
        return;
    closeProgram(program, site, mainWindow);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readAll(program.settingsPath()), expected);
    checkNothingBesideProgram(program);
}

// The program on a Wayland compositor, natively: weston nested in the X display, so that keys
// typed into its window reach the program as a user's would. (Weston's headless back-end has
// no seat to type on; tst_wayland runs the window tests there.)
void TestEndToEnd::downloadsOnWayland()
{
    const QString why = WestonCompositor::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {QStringLiteral("--cut-every"), QString::number(kCutEvery)}, &error),
             qPrintable(error));
    WestonCompositor weston;
    QVERIFY2(weston.start(WestonCompositor::Backend::X11, &error), qPrintable(error));

    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"),
               weston.socketPath()); // the program has its own runtime folder
    // The protocol log tells which window has the keyboard: keys go only to one that has it.
    env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    ProgramRunner program(m_installed);
    program.setTrustFile(site.trustFile());
    QVERIFY2(program.prepare(m_programBinary, site.port(), &error) && program.start(site.port(), &error, env),
             qPrintable(error));
    // The banner is loaded once the window has been painted.
    QVERIFY2(waitFor([&] { return !site.requestsFor(site.adPageUrl()).isEmpty(); }, 60000, &program),
             qPrintable(QStringLiteral("the window did not come up") + diagnostics(program, site)
                        + weston.output()));
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.pid()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(mapped.contains("libqwayland-") && !mapped.contains("libqxcb.so"), "not on the Wayland plugin");

    // Weston's own window on the X display takes the keys for its focused client. A click into
    // the program's window (the kiosk shell centres it; the middle is the details area, which
    // takes no focus) makes it the focused client.
    QVERIFY2(focusWestonWindow(), "no weston window on the X display to focus");
    // Qt adds the application's name to the titles the compositor sees.
    QVERIFY(clickScreenMiddle(program));
    QVERIFY2(waitForWaylandKeyboard(program, kWindowTitle), "the main window did not get the keyboard");
    QVERIFY(Desktop::type(site.playPageUrl()));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    QVERIFY2(waitFor([&] { return !site.requestsFor(site.playPageUrl()).isEmpty(); }, 60000, &program),
             qPrintable(diagnostics(program, site)));
    QVERIFY2(waitForWaylandKeyboard(program, kSaveDialogTitle), "the save dialog did not get the keyboard");
    QVERIFY(Desktop::key({QStringLiteral("Home")}));
    QVERIFY(Desktop::type(program.workDir() + QLatin1Char('/')));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));

    const QString saved = program.workDir() + QLatin1Char('/') + site.title() + QStringLiteral(".flv");
    QVERIFY2(waitFor([&] { return QFileInfo(saved).size() == site.videoSize() && !program.hasOpen(saved); },
                     120000, &program),
             qPrintable(QStringLiteral("%1 has %2 bytes").arg(saved).arg(QFileInfo(saved).size())
                        + diagnostics(program, site)));
    QVERIFY2(readAll(saved) == readAll(site.videoPath()), "the saved file differs from the video");
    QVERIFY(site.requestsFor(site.videoUrl()).size() >= 2); // cut and resumed

    // Back in the window, Esc closes it.
    QVERIFY(clickScreenMiddle(program));
    QVERIFY2(waitForWaylandKeyboard(program, kWindowTitle), "the main window did not get the keyboard back");
    QVERIFY(Desktop::key({QStringLiteral("Escape")}));
    QVERIFY2(program.waitForExit(30000),
             qPrintable(QStringLiteral("the program did not end on Esc") + diagnostics(program, site)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY(weston.isRunning());
}

// An address copied in another program before the start is in the box, selected, so that Enter
// starts it: the text comes from the other program, the clipboard's owner, when the window is
// first activated.
void TestEndToEnd::takesTheCopiedAddress()
{
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {}, &error), qPrintable(error));
    TextSource copier;
    const qulonglong copierWindow = startTextSourceOnX11(copier, TextSource::Way::Copy, site.playPageUrl(), &error);
    QVERIFY2(copierWindow != 0, qPrintable(error));
    QVERIFY(Desktop::xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                              QString::number(copierWindow), QStringLiteral("20"), QStringLiteral("20"),
                              QStringLiteral("click"), QStringLiteral("1")})
                .exitCode
            == 0);
    QVERIFY2(waitFor([&] { return copier.said("copied"); }, 30000), copier.output().constData());

    ProgramRunner program(m_installed);
    const qulonglong mainWindow = startProgram(program, site);
    if (!mainWindow)
        return;
    // Activated for the first time: the focus goes before the key, so the program has read the
    // clipboard before it sees the Enter.
    enterStartsThenCancel(program, site, mainWindow, "Enter did not start the copied address");
}

// The same on Wayland, where the clipboard reaches a client only as the compositor's offer when
// the client gets the keyboard, and the compositor takes a selection only with the serial of the
// copying client's own input.
void TestEndToEnd::takesTheCopiedAddressOnWayland()
{
    const QString why = WestonCompositor::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {}, &error), qPrintable(error));
    WestonCompositor weston;
    QVERIFY2(weston.start(WestonCompositor::Backend::X11, &error), qPrintable(error));
    QVERIFY2(focusWestonWindow(), "no weston window on the X display to focus");
    QTemporaryDir copierHome;
    TextSource copier;
    ProgramRunner program(m_installed);
    LogsOnFailure logs; // gone before what it reads
    logs.add(QStringLiteral("weston"), [&] { return weston.output().toUtf8(); });
    logs.add(QStringLiteral("the copying program"), [&] { return copier.output(); });
    logs.add(QStringLiteral("the program"), [&] { return program.output().toUtf8(); });

    // The copier's window is in front, so the screen's middle is on it; the click goes once it
    // has seen the pointer come in, and its protocol log shows the compositor offering the
    // selection back to it, so the compositor holds it before the program starts.
    QVERIFY2(copier.start(TextSource::Way::Copy, site.playPageUrl(), waylandClientEnvironment(weston, copierHome),
                          &error),
             qPrintable(error));
    QVERIFY2(
        waitFor([&] { return waylandKeyboardFocus(copier.output()).startsWith(TextSource::kTitle); }, 60000),
        "the copying window did not get the keyboard");
    QVERIFY2(pointInto([&] { return copier.output(); }, TextSource::kTitle, QPoint(512, 384)),
             "the pointer over the screen's middle did not reach the copying window");
    QVERIFY(Desktop::xdotool({QStringLiteral("click"), QStringLiteral("1")}).exitCode == 0);
    QVERIFY2(waitFor([&] { return copier.said("copied"); }, 30000), "the copying window did not take the click");
    QVERIFY2(waitFor(
                 [&] {
                     const QByteArray log = copier.output();
                     const qsizetype set = log.indexOf(".set_selection(");
                     return set >= 0 && log.indexOf(".selection(wl_data_offer", set) > 0;
                 },
                 30000),
             "the compositor did not take the copied address");

    startOnWeston(program, site, weston, WindowFrames::Qt);
    if (QTest::currentTestFailed())
        return;
    // The program asks for the text when the window is first activated, a round trip after the
    // keyboard entered, and the copying program sends it; an Enter before that would find the
    // box empty.
    static const QRegularExpression asked(QStringLiteral("wl_data_offer[@#]\\d+\\.receive\\(\"text/plain"));
    QVERIFY2(waitFor([&] { return program.output().contains(asked); }, 30000, &program),
             "the program did not read the clipboard");
    QVERIFY2(waitFor([&] { return copier.output().contains(".send(\"text/plain"); }, 30000),
             "the copying program was not asked for the text");

    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    QVERIFY2(waitFor([&] { return !site.requestsFor(site.playPageUrl()).isEmpty(); }, 60000, &program),
             "Enter did not start the copied address");
    QVERIFY2(waitForWaylandKeyboard(program, kSaveDialogTitle), "the save dialog did not get the keyboard");
    QCOMPARE(site.requestsFor(site.playPageUrl()).size(), 1);

    // The other program has done its part, and its window could take the click that gives the
    // program the keyboard back.
    copier.stop();
    cancelThenCloseOnWayland(program, site);
    QVERIFY(site.requestsFor(site.videoUrl()).isEmpty());
    QVERIFY(weston.isRunning());
}

// A link dragged from another program and dropped on the address box, with the X drag-and-drop
// protocol between the two programs, replaces the box's text; Enter then starts it.
void TestEndToEnd::takesADroppedLink()
{
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {}, &error), qPrintable(error));
    ProgramRunner program(m_installed);
    const qulonglong mainWindow = startProgram(program, site);
    if (!mainWindow)
        return;

    TextSource source;
    const qulonglong sourceWindow = startTextSourceOnX11(source, TextSource::Way::Drag, site.playPageUrl(), &error);
    QVERIFY2(sourceWindow != 0, qPrintable(error));
    // Apart from the program's window, which the X server puts at the same place.
    QVERIFY(Desktop::xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"),
                              QString::number(sourceWindow), QStringLiteral("700"), QStringLiteral("600")})
                .exitCode
            == 0);

    const auto pointer = [](const QStringList &args) { return Desktop::xdotool(args).exitCode == 0; };
    QVERIFY(pointer({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(sourceWindow),
                     QStringLiteral("20"), QStringLiteral("20"), QStringLiteral("mousedown"),
                     QStringLiteral("1")}));
    bool held = true; // a button left down would spoil every later test on this display
    const auto release = qScopeGuard([&] {
        if (held)
            pointer({QStringLiteral("mouseup"), QStringLiteral("1")});
    });
    QVERIFY2(waitFor([&] { return source.said("dragging"); }, 30000), source.output().constData());
    // Over the address box (its middle, in the window's description), the program answers that
    // it would take the link; only then is the button released.
    QVERIFY(pointer({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(mainWindow),
                     QStringLiteral("240"), QStringLiteral("81")}));
    QVERIFY(pointer({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(mainWindow),
                     QStringLiteral("244"), QStringLiteral("81")}));
    QVERIFY2(waitFor([&] { return source.said("accepted"); }, 30000, &program),
             qPrintable(QStringLiteral("the address box did not take the drag\n") + source.output()));
    held = false;
    QVERIFY(pointer({QStringLiteral("mouseup"), QStringLiteral("1")}));
    QVERIFY2(waitFor([&] { return source.said("dropped"); }, 30000, &program),
             qPrintable(QStringLiteral("the link was not dropped\n") + source.output()));
    QVERIFY(site.requestsFor(site.playPageUrl()).isEmpty()); // a drop does not start

    enterStartsThenCancel(program, site, mainWindow, "Enter did not start the dropped link");
}

// The same on Wayland: the drag goes through the compositor, which tells the program what is
// dragged over it and hands it the data at the drop.
void TestEndToEnd::takesADroppedLinkOnWayland()
{
    const QString why = WestonCompositor::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {}, &error), qPrintable(error));
    WestonCompositor weston;
    QVERIFY2(weston.start(WestonCompositor::Backend::X11, &error), qPrintable(error));
    QVERIFY2(focusWestonWindow(), "no weston window on the X display to focus");
    ProgramRunner program(m_installed);
    QTemporaryDir sourceHome;
    TextSource source;
    LogsOnFailure logs; // gone before what it reads
    logs.add(QStringLiteral("weston"), [&] { return weston.output().toUtf8(); });
    logs.add(QStringLiteral("the program"), [&] { return program.output().toUtf8(); });
    logs.add(QStringLiteral("the other program"), [&] { return source.output(); });
    const auto pointer = [](const QStringList &args) { return Desktop::xdotool(args).exitCode == 0; };

    // Without the frames Qt draws around windows on Wayland, the address box's middle is at
    // (244, 81) in the window. Where the window is on the screen is the compositor's to decide
    // (the kiosk shell shows it in front, over the screen's middle); the program tells where the
    // pointer is in its window, and so where the window is.
    startOnWeston(program, site, weston, WindowFrames::None);
    if (QTest::currentTestFailed())
        return;
    const auto programLog = [&] { return program.output().toUtf8(); };
    const std::optional<QPoint> window = pointInto(programLog, kWindowTitle, QPoint(512, 384), &program);
    QVERIFY2(window, "the pointer over the screen's middle did not reach the window");
    const QPoint box = *window + QPoint(244, 81);
    const std::optional<QPoint> confirmed = pointInto(programLog, kWindowTitle, box, &program);
    QVERIFY2(confirmed == window,
             qPrintable(QStringLiteral("the window moved under the pointer: at (%1, %2), then (%3, %4)")
                            .arg(window->x())
                            .arg(window->y())
                            .arg(confirmed ? confirmed->x() : -1)
                            .arg(confirmed ? confirmed->y() : -1)));

    // The other program's window covers the screen's middle (centred at 200 x 60, or stretched
    // like the program's); it goes once the drag has begun, as it would hide the program's.
    QVERIFY2(source.start(TextSource::Way::DragAway, site.playPageUrl(), waylandClientEnvironment(weston, sourceHome),
                          &error),
             qPrintable(error));
    QVERIFY2(
        waitFor([&] { return waylandKeyboardFocus(source.output()).startsWith(TextSource::kTitle); }, 60000),
        "the other program's window did not come up");
    QVERIFY2(pointInto([&] { return source.output(); }, TextSource::kTitle, QPoint(512, 384)),
             "the pointer over the screen's middle did not reach the other program's window");
    QVERIFY(pointer({QStringLiteral("mousedown"), QStringLiteral("1")}));
    bool held = true; // a button left down would spoil every later test on this display
    const auto release = qScopeGuard([&] {
        if (held)
            pointer({QStringLiteral("mouseup"), QStringLiteral("1")});
    });
    QVERIFY2(waitFor([&] { return source.said("dragging"); }, 30000), "the drag did not begin");
    QVERIFY(movePointer(box - QPoint(4, 0)));
    QVERIFY(movePointer(box));
    // Over the address box the program answers which type it would take; only then is the
    // button released.
    static const QRegularExpression accepted(
        QStringLiteral("wl_data_offer[@#]\\d+\\.accept\\(\\d+, \"text/"));
    QVERIFY2(waitFor([&] { return program.output().contains(accepted); }, 30000, &program),
             "the address box did not take the drag");
    held = false;
    QVERIFY(pointer({QStringLiteral("mouseup"), QStringLiteral("1")}));
    QVERIFY2(waitFor([&] { return source.output().contains(".dnd_finished("); }, 30000, &program),
             "the drop was not finished");
    QVERIFY(site.requestsFor(site.playPageUrl()).isEmpty()); // a drop does not start

    // Its part done, the other program goes; a click into the program's window (the screen's
    // middle is the details area, or the empty part of a stretched window: neither takes the
    // focus) gives it the keyboard, and Enter starts the link.
    source.stop();
    QVERIFY(clickScreenMiddle(program));
    QVERIFY2(waitForWaylandKeyboard(program, kWindowTitle), "the main window did not get the keyboard back");
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    QVERIFY2(waitFor([&] { return !site.requestsFor(site.playPageUrl()).isEmpty(); }, 60000, &program),
             "Enter did not start the dropped link");
    QVERIFY2(waitForWaylandKeyboard(program, kSaveDialogTitle), "the save dialog did not get the keyboard");
    QCOMPARE(site.requestsFor(site.playPageUrl()).size(), 1);
    cancelThenCloseOnWayland(program, site);
    QVERIFY(weston.isRunning());
}

void TestEndToEnd::startAndSaveInto(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow,
                                    const QString &playPageUrl, const QString &folder)
{
    // Paste the address into the focused address box and press Enter.
    QVERIFY(Desktop::focus(mainWindow));
    QVERIFY(Desktop::type(playPageUrl));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));

    const qulonglong dialog = waitForWindow(program, kSaveDialogTitle, 60000);
    QVERIFY2(dialog != 0, qPrintable(QStringLiteral("no save dialog") + diagnostics(program, site)));

    // Keep the proposed name and put the folder in front of it.
    QVERIFY(Desktop::focus(dialog));
    QVERIFY(Desktop::key({QStringLiteral("Home")}));
    QVERIFY(Desktop::type(folder + QLatin1Char('/')));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
}

void TestEndToEnd::download(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow, bool secure,
                            bool withBanner)
{
    const QString playPageUrl = secure ? site.securePlayPageUrl() : site.playPageUrl();
    const QString videoUrl = secure ? site.secureVideoUrl() : site.videoUrl();
    const QString thumbnailUrl = secure ? site.secureThumbnailUrl() : site.thumbnailUrl();
    const QByteArray source = readAll(site.videoPath());
    QCOMPARE(source.size(), site.videoSize());

    startAndSaveInto(program, site, mainWindow, playPageUrl, program.workDir());
    if (QTest::currentTestFailed())
        return;

    const QString saved = program.workDir() + QLatin1Char('/') + site.title() + QStringLiteral(".flv");
    QVERIFY2(waitFor([&] { return QFileInfo(saved).size() == site.videoSize(); }, 120000, &program),
             qPrintable(QStringLiteral("%1 did not reach %2 bytes (it has %3; the folder holds %4)")
                            .arg(saved)
                            .arg(site.videoSize())
                            .arg(QFileInfo(saved).size())
                            .arg(QDir(program.workDir()).entryList(QDir::Files).join(QLatin1String(", ")))
                        + diagnostics(program, site)));
    // The finishing steps close the file; only then is the window idle again.
    QVERIFY2(waitFor([&] { return !program.hasOpen(saved); }, 30000, &program),
             "the program keeps the finished file open");
    QVERIFY2(readAll(saved) == source, "the saved file differs from the video");

    // The road on the wire: a plain first request, cut, then resumed requests that each ask for
    // the rest from what had arrived, until a last one that was not cut.
    const QList<SiteRequest> video = site.requestsFor(videoUrl);
    const QString wire = diagnostics(program, site);
    QVERIFY2(video.size() >= int((site.videoSize() + kCutEvery - 1) / kCutEvery), qPrintable(wire));
    QVERIFY2(video.first().range.isEmpty() && video.first().status == 200 && video.first().cut,
             qPrintable(wire));
    qint64 offset = 0;
    for (qsizetype i = 1; i < video.size(); ++i) {
        const SiteRequest &r = video.at(i);
        QVERIFY2(r.range.startsWith(QLatin1String("bytes=")) && r.range.endsWith(QLatin1Char('-')),
                 qPrintable(wire));
        const qint64 from = r.range.mid(6).chopped(1).toLongLong();
        QVERIFY2(from > offset && from <= offset + kCutEvery, qPrintable(wire));
        QCOMPARE(r.status, 206);
        QCOMPARE(r.cut, i + 1 < video.size());
        offset = from;
    }
    QCOMPARE(site.requestsFor(playPageUrl).size(), 1);
    if (secure) {
        // Every video request went to the address the page gives, in clear, and was sent on
        // to https; nothing of the page or the video came in clear.
        auto inClear = [](QString url) {
            return url.replace(QStringLiteral("https://"), QStringLiteral("http://"));
        };
        const QList<SiteRequest> redirected = site.requestsFor(inClear(videoUrl));
        QCOMPARE(redirected.size(), video.size());
        for (const SiteRequest &r : redirected)
            QCOMPARE(r.status, 302);
        QVERIFY(site.requestsFor(inClear(playPageUrl)).isEmpty());
    }
    QStringList ranges;
    for (const SiteRequest &r : video)
        ranges.append(r.range.isEmpty() ? QStringLiteral("(whole)") : r.range);
    qInfo("video requests: %s", qPrintable(ranges.join(QLatin1String(", "))));

    // The thumbnail came through the proxy as well, and the banner showed the advertisement.
    QVERIFY2(waitFor([&] { return !site.requestsFor(thumbnailUrl).isEmpty(); }, 30000, &program),
             qPrintable(diagnostics(program, site)));
    QCOMPARE(site.requestsFor(thumbnailUrl).constFirst().status, 200);
    if (withBanner)
        QVERIFY2(waitFor([&] { return !site.requestsFor(site.adPageUrl()).isEmpty(); }, 30000, &program),
                 qPrintable(diagnostics(program, site)));
}

// Enter in the main window fetches the page in the box once and brings the save dialog;
// cancelled, the window is idle again, nothing is downloaded, and Esc closes it.
void TestEndToEnd::enterStartsThenCancel(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow,
                                         const char *notStarted)
{
    QVERIFY(Desktop::focus(mainWindow));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    const qulonglong dialog = waitForWindow(program, kSaveDialogTitle, 60000);
    QVERIFY2(dialog != 0, qPrintable(QString::fromUtf8(notStarted) + diagnostics(program, site)));
    QCOMPARE(site.requestsFor(site.playPageUrl()).size(), 1);
    QVERIFY(Desktop::focus(dialog));
    QVERIFY(Desktop::key({QStringLiteral("Escape")}));
    QVERIFY2(
        waitFor([&] { return Desktop::windows(program.pid(), kSaveDialogTitle).isEmpty(); }, 30000, &program),
        "the save dialog did not close on Esc");
    closeProgram(program, site, mainWindow);
    QVERIFY(site.requestsFor(site.videoUrl()).isEmpty());
}

// Starts the program on weston with its protocol log on, which the tests read for the keyboard
// focus, and waits until its window has the keyboard.
void TestEndToEnd::startOnWeston(ProgramRunner &program, DemoSiteRunner &site, const WestonCompositor &weston,
                                 WindowFrames frames)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    if (frames == WindowFrames::None)
        env.insert(QStringLiteral("QT_WAYLAND_DISABLE_WINDOWDECORATION"), QStringLiteral("1"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), weston.socketPath());
    env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    program.setTrustFile(site.trustFile());
    QString error;
    QVERIFY2(program.prepare(m_programBinary, site.port(), &error) && program.start(site.port(), &error, env),
             qPrintable(error));
    QVERIFY2(
        waitForWaylandKeyboard(program, kWindowTitle),
        qPrintable(QStringLiteral("the main window did not get the keyboard") + diagnostics(program, site)));
}

// Esc cancels the save dialog and the window is idle again. Weston 10's kiosk shell leaves no
// window with the keyboard when a dialog closes: a click into the program's gives it back, and
// Esc closes it.
void TestEndToEnd::cancelThenCloseOnWayland(ProgramRunner &program, DemoSiteRunner &site)
{
    QVERIFY(Desktop::key({QStringLiteral("Escape")}));
    QVERIFY2(
        waitFor([&] { return !waylandKeyboardFocus(program.output().toUtf8()).startsWith(kSaveDialogTitle); },
                30000, &program),
        "the save dialog did not close on Esc");
    QVERIFY(clickScreenMiddle(program));
    QVERIFY2(waitForWaylandKeyboard(program, kWindowTitle), "the main window did not get the keyboard back");
    QVERIFY(Desktop::key({QStringLiteral("Escape")}));
    QVERIFY2(program.waitForExit(30000),
             qPrintable(QStringLiteral("the program did not end on Esc") + diagnostics(program, site)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TestEndToEnd::closeProgram(ProgramRunner &program, DemoSiteRunner &site, qulonglong mainWindow)
{
    // Open nothing; Esc closes the window and ends the program.
    QVERIFY(Desktop::focus(mainWindow));
    QVERIFY(Desktop::key({QStringLiteral("Escape")}));
    QVERIFY2(program.waitForExit(30000),
             qPrintable(QStringLiteral("the program did not end on Esc (windows open: %1)")
                            .arg(otherWindows(program, mainWindow).size())
                        + diagnostics(program, site)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TestEndToEnd::checkNothingBesideProgram(const ProgramRunner &program)
{
    if (!program.installed())
        return;
    const QString beside = QFileInfo(program.programPath()).absolutePath() + QStringLiteral("/TavuVDL.ini");
    QVERIFY2(!QFileInfo::exists(beside), qPrintable(beside + QStringLiteral(" was written")));
}

void TestEndToEnd::checkDesktopFile(const ProgramRunner &program, const LauncherListener &dock,
                                    qulonglong mainWindow)
{
    QVERIFY2(waitFor([&] { return !dock.updates.isEmpty(); }, 10000),
             "no launcher update on the session bus");
    const QString uri = dock.updates.constFirst().appUri;
    for (const LauncherUpdate &u : dock.updates)
        QCOMPARE(u.appUri, uri);
    QVERIFY2(uri.startsWith(QLatin1String("application://")) && uri.endsWith(QLatin1String(".desktop")),
             qPrintable(uri));
    const QString id = uri.mid(int(qstrlen("application://")));
    const QString path = program.installed() ? QStringLiteral("/usr/share/applications/") + id
                                             : QStringLiteral(TAVU_TEST_DATA "/../../src/resources/") + id;
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path + QStringLiteral(" is not there")));
    QMap<QString, QString> entry;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            entry.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    // A link dropped on the launcher or opened with the program comes as its one argument.
    const QStringList exec = entry.value(QStringLiteral("Exec")).split(u' ');
    QCOMPARE(exec.mid(1), QStringList{QStringLiteral("%u")});
    if (program.installed())
        QCOMPARE(QStandardPaths::findExecutable(exec.first()), program.programPath());
    else
        QCOMPARE(exec.first(), QFileInfo(program.programPath()).fileName());

    // X11 docks match the window to the entry by its class.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(mainWindow), QStringLiteral("WM_CLASS")});
    QVERIFY(xprop.waitForFinished(10000));
    const QList<QByteArray> parts = xprop.readAllStandardOutput().split('"'); // WM_CLASS(STRING) = "a", "b"
    QVERIFY2(parts.size() >= 4, "the window has no class");
    QCOMPARE(QString::fromUtf8(parts.at(3)), entry.value(QStringLiteral("StartupWMClass")));
}

// "TavuVDL ADDRESS", as a launcher or a script starts it: the save dialog comes with no key
// pressed, and the video arrives whole through the cuts.
void TestEndToEnd::startsWithTheAddressGiven()
{
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {QStringLiteral("--cut-every"), QString::number(kCutEvery)}, &error),
             qPrintable(error));
    ProgramRunner program(m_installed);
    program.setArguments({site.playPageUrl()});
    const qulonglong mainWindow = startProgram(program, site);
    if (!mainWindow)
        return;

    const qulonglong dialog = waitForWindow(program, kSaveDialogTitle, 60000);
    QVERIFY2(dialog != 0,
             qPrintable(QStringLiteral("no save dialog without a key") + diagnostics(program, site)));
    QCOMPARE(site.requestsFor(site.playPageUrl()).size(), 1);

    QVERIFY(Desktop::focus(dialog));
    QVERIFY(Desktop::key({QStringLiteral("Home")}));
    QVERIFY(Desktop::type(program.workDir() + QLatin1Char('/')));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    const QString saved = program.workDir() + QLatin1Char('/') + site.title() + QStringLiteral(".flv");
    QVERIFY2(waitFor([&] { return QFileInfo(saved).size() == site.videoSize() && !program.hasOpen(saved); },
                     120000, &program),
             qPrintable(QStringLiteral("the video did not arrive") + diagnostics(program, site)));
    QVERIFY2(readAll(saved) == readAll(site.videoPath()), "the saved file differs from the video");
    QVERIFY(site.requestsFor(site.videoUrl()).size() > 1); // cut and resumed on the way
    closeProgram(program, site, mainWindow);
}

// Started from the desktop (a menu entry with an address: a display, standard error not a
// terminal), a refused address is told in a message box, and the program ends with the
// refusal's status once it is answered. From a terminal there is only the line on standard
// error, as before.
void TestEndToEnd::refusedAddressFromTheDesktop()
{
    const QString refused = QStringLiteral("http://www.tavu.example/play/a\nhttp://www.tavu.example/play/b");
    ProgramRunner program(m_installed);
    program.setArguments({refused});
    QString error;
    QVERIFY2(program.prepare(m_programBinary, 0, &error), qPrintable(error));
    QVERIFY2(program.start(9, &error), qPrintable(error)); // no page and no banner are loaded
    const qulonglong box = waitForWindow(program, kWindowTitle, 60000);
    QVERIFY2(box != 0, qPrintable(QStringLiteral("no message box came\n") + program.output()));
    QVERIFY(program.isRunning()); // until the user has read it
    QVERIFY(Desktop::focus(box));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));
    QVERIFY(program.waitForExit(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QVERIFY2(program.output().contains(QStringLiteral("TavuVDL: 地址中有换行或控制字符")),
             qPrintable(program.output()));

    // The same from a terminal, the display still there: script(1) gives the program one. A box
    // would keep it running until the test's time is up.
    QProcess terminal;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
    env.insert(QStringLiteral("TAVU_PROGRAM"), program.programPath());
    env.insert(QStringLiteral("TAVU_ADDRESS"), refused);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    terminal.setProcessEnvironment(env);
    terminal.setProcessChannelMode(QProcess::MergedChannels);
    terminal.start(QStringLiteral("script"),
                   {QStringLiteral("-qec"), QStringLiteral("exec \"$TAVU_PROGRAM\" \"$TAVU_ADDRESS\""),
                    QStringLiteral("/dev/null")});
    QVERIFY(terminal.waitForFinished(120000));
    const QString said = QString::fromUtf8(terminal.readAll());
    QCOMPARE(terminal.exitCode(), 2);
    QVERIFY2(said.contains(QStringLiteral("TavuVDL: 地址中有换行或控制字符")), qPrintable(said));
}

void TestEndToEnd::pageThatIsNotAPlayPageIsRefused()
{
    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {}, &error), qPrintable(error));

    ProgramRunner program;
    const qulonglong mainWindow = startProgram(program, site);
    if (!mainWindow)
        return;

    QVERIFY(Desktop::focus(mainWindow));
    QVERIFY(Desktop::type(site.notAPlayPageUrl()));

    // Each press of Enter fetches the page again and ends in the error box; the second round
    // shows that the address stayed in the box and the controls came back after the first.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(Desktop::focus(mainWindow));
        QVERIFY(Desktop::key({QStringLiteral("Return")}));

        QList<qulonglong> boxes;
        QVERIFY2(
            waitFor([&] { return !(boxes = otherWindows(program, mainWindow)).isEmpty(); }, 60000, &program),
            qPrintable(QStringLiteral("no error box in round %1").arg(round) + diagnostics(program, site)));
        QCOMPARE(boxes.size(), 1);
        QVERIFY(Desktop::windows(program.pid(), kSaveDialogTitle).isEmpty());
        QList<SiteRequest> fetched;
        QVERIFY2(waitFor([&] { return (fetched = site.requestsFor(site.notAPlayPageUrl())).size() >= round; },
                         10000),
                 qPrintable(diagnostics(program, site)));
        QCOMPARE(fetched.size(), round);
        QCOMPARE(fetched.constLast().status, 200);

        QVERIFY(Desktop::focus(boxes.constFirst()));
        QVERIFY(Desktop::key({QStringLiteral("Return")}));
        QVERIFY2(waitFor([&] { return otherWindows(program, mainWindow).isEmpty(); }, 30000, &program),
                 qPrintable(QStringLiteral("the error box did not close") + diagnostics(program, site)));
    }
    QVERIFY(site.requestsFor(site.videoUrl()).isEmpty());

    QVERIFY(Desktop::focus(mainWindow));
    QVERIFY(Desktop::key({QStringLiteral("Escape")}));
    QVERIFY2(program.waitForExit(30000),
             qPrintable(QStringLiteral("the program did not end on Esc") + diagnostics(program, site)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY(QDir(program.workDir()).isEmpty());
}

void TestEndToEnd::engineStartupIsQuiet_data()
{
    QTest::addColumn<QString>("userRules"); // the user's QT_LOGGING_RULES; empty: not set
    QTest::addColumn<bool>("reported");     // whether the engine's start-up report is printed
    QTest::newRow("by default") << QString() << false;
    // Every level: Qt WebEngine 6.4 writes the report at info level, 6.8 at debug level.
    QTest::newRow("the user's logging rules win") << QStringLiteral("qt.webenginecontext=true") << true;
}

// Started from a terminal, the program does not print the web engine's start-up report
// unless the user asks for it.
void TestEndToEnd::engineStartupIsQuiet()
{
    QFETCH(QString, userRules);
    QFETCH(bool, reported);

    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {}, &error), qPrintable(error));

    QProcessEnvironment env;
    if (!userRules.isEmpty())
        env.insert(QStringLiteral("QT_LOGGING_RULES"), userRules);
    ProgramRunner program(m_installed);
    const qulonglong mainWindow = startProgram(program, site, true, env);
    if (!mainWindow)
        return;
    // The engine has started once the banner has fetched the advertisement.
    QVERIFY2(waitFor([&] { return !site.requestsFor(site.adPageUrl()).isEmpty(); }, 60000, &program),
             qPrintable(diagnostics(program, site)));
    closeProgram(program, site, mainWindow);
    if (QTest::currentTestFailed())
        return;

    const QString printed = program.output();
    QVERIFY2(printed.contains(QLatin1String("qt.webenginecontext")) == reported, qPrintable(printed));
    if (reported)
        QVERIFY2(printed.contains(QLatin1String("Init Parameters:")), qPrintable(printed));
    // Nor, the GL context it shares with the application being made late, that it found none.
    QVERIFY2(!printed.contains(QLatin1String("initialized from a plugin")), qPrintable(printed));
    QVERIFY2(!printed.contains(QLatin1String("No suitable graphics backend")), qPrintable(printed));
}

void TestEndToEnd::damagedBannerModule_data()
{
    QTest::addColumn<QString>("cut"); // where the module file ends

    QTest::newRow("inside the ELF header") << QStringLiteral("30");
    QTest::newRow("in the middle of the segments") << QStringLiteral("segments half");
    QTest::newRow("one byte short of the last segment") << QStringLiteral("segments end - 1");
}

// A banner module cut short (an update or installation that ended early) leaves the strip
// empty, as a missing one does: the window shows, the download finishes, the program ends well.
void TestEndToEnd::damagedBannerModule()
{
    QFETCH(QString, cut);
    if (m_installed)
        QSKIP("the installed module is the package's; only a built program's copy can be cut");

    DemoSiteRunner site;
    QString error;
    QVERIFY2(site.start(m_siteBinary, {QStringLiteral("--cut-every"), QString::number(kCutEvery)}, &error),
             qPrintable(error));

    auto cutModule = [&](const ProgramRunner &program) {
        const QString module = QFileInfo(program.programPath()).absolutePath()
                               + QStringLiteral("/tavubanner.so");
        // The end of the furthest segment, as readelf reads the program headers.
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("-lW"), module});
        if (!readelf.waitForFinished(20000) || readelf.exitCode() != 0)
            return false;
        qint64 segmentsEnd = 0;
        for (const QByteArray &line : readelf.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() >= 6 && f[1].startsWith("0x") && f[0] != "NULL")
                segmentsEnd = qMax(segmentsEnd, f[1].toLongLong(nullptr, 16) + f[4].toLongLong(nullptr, 16));
        }
        qint64 size = cut.toLongLong();
        if (cut == QLatin1String("segments half"))
            size = segmentsEnd / 2;
        else if (cut == QLatin1String("segments end - 1"))
            size = segmentsEnd - 1;
        return segmentsEnd > 0 && QFile::resize(module, size);
    };
    ProgramRunner program(m_installed);
    const qulonglong mainWindow = startProgram(program, site, true, QProcessEnvironment(), cutModule);
    if (!mainWindow)
        return;
    download(program, site, mainWindow, false, false);
    if (QTest::currentTestFailed())
        return;
    // Long after the window was painted, the strip has still asked for nothing.
    QTest::qWait(2000);
    QVERIFY2(site.requestsFor(site.adPageUrl()).isEmpty(), qPrintable(diagnostics(program, site)));
    closeProgram(program, site, mainWindow);
}

// The program killed outright mid-download leaves a file that the next run continues
// byte-exact from the file's own size, after one question.
void TestEndToEnd::continuesAfterKill()
{
    DemoSiteRunner site;
    QString error;
    // Slow enough to be killed midway.
    QVERIFY2(site.start(m_siteBinary, {QStringLiteral("--rate"), QStringLiteral("200000")}, &error),
             qPrintable(error));
    const QByteArray source = readAll(site.videoPath());
    QVERIFY2(source.size() > 600000, "the demo video is too small to be killed midway");

    ProgramRunner first(m_installed);
    qulonglong mainWindow = startProgram(first, site);
    if (!mainWindow)
        return;
    if (!keepsAttributes(first.workDir()))
        QSKIP("the working folder's file system keeps no user attributes");
    const QString saved = first.workDir() + QLatin1Char('/') + site.title() + QStringLiteral(".flv");
    startAndSaveInto(first, site, mainWindow, site.playPageUrl(), first.workDir());
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(waitFor([&] { return recordOf(saved) && QFileInfo(saved).size() >= source.size() / 4; }, 60000,
                     &first),
             qPrintable(QStringLiteral("no partial download with its record") + diagnostics(first, site)));
    QVERIFY(::kill(pid_t(first.pid()), SIGKILL) == 0);
    QVERIFY(first.waitForExit(10000));

    const QByteArray held = readAll(saved);
    QVERIFY(held.size() > 0 && held.size() < source.size());
    QVERIFY2(held == source.left(held.size()), "the killed program left bytes that are not the video's");
    const std::optional<DownloadRecord> left = recordOf(saved);
    QVERIFY(left);
    QCOMPARE(left->state, DownloadRecord::State::Partial);
    QCOMPARE(left->videoUrl, site.videoUrl());
    QCOMPARE(left->originUrl, site.playPageUrl());
    QCOMPARE(left->total, qint64(source.size()));
    const qsizetype requestsBefore = site.requestsFor(site.videoUrl()).size();

    ProgramRunner second(m_installed);
    mainWindow = startProgram(second, site);
    if (!mainWindow)
        return;
    startAndSaveInto(second, site, mainWindow, site.playPageUrl(), first.workDir());
    if (QTest::currentTestFailed())
        return;
    // No question from the save dialog before replacing the file: the program's own question
    // to continue comes instead, "继续下载" being its default.
    QVERIFY2(waitFor([&] { return otherWindows(second, mainWindow).size() == 1; }, 30000, &second),
             qPrintable(QStringLiteral("no question to continue") + diagnostics(second, site)));
    QVERIFY(Desktop::focus(otherWindows(second, mainWindow).constFirst()));
    QVERIFY(Desktop::key({QStringLiteral("Return")}));

    QVERIFY2(waitFor([&] { return QFileInfo(saved).size() == source.size() && !second.hasOpen(saved); },
                     60000, &second),
             qPrintable(QStringLiteral("the continued download did not finish") + diagnostics(second, site)));
    QVERIFY2(readAll(saved) == source, "the continued file differs from the video");
    const QList<SiteRequest> video = site.requestsFor(site.videoUrl()).mid(requestsBefore);
    QVERIFY2(!video.isEmpty(), qPrintable(diagnostics(second, site)));
    QCOMPARE(video.first().range, QStringLiteral("bytes=%1-").arg(held.size()));
    const std::optional<DownloadRecord> after = recordOf(saved);
    QVERIFY(after);
    // The demo video is a real FLV: its structure, walked from the held bytes on, is whole.
    QCOMPARE(after->state, DownloadRecord::State::Verified);
    closeProgram(second, site, mainWindow);
}

int main(int argc, char *argv[])
{
    // Without an X server "-platform xcb" would abort before any test runs; the offscreen
    // platform lets initTestCase say why the tests are skipped.
    std::vector<char *> args(argv, argv + argc);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        for (auto it = args.begin(); it != args.end();) {
            if (std::string_view(*it) == "-platform" && it + 1 != args.end())
                it = args.erase(it, it + 2);
            else
                ++it;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int count = int(args.size());
    args.push_back(nullptr);
    QGuiApplication app(count, args.data());
    TestEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, count, args.data());
}

#include "tst_endtoend.moc"

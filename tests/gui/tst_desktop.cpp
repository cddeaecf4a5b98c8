// What the window tells the desktop over the session bus, checked on a private bus that the
// test starts: stand-ins for the file manager and the notification server record what the
// program sends, a listener records the launcher signals, and one run goes to a real
// notification server (dunst).
#include "app/AppStartup.h"
#include "app/Unit_Main.h"
#include "banner/Banner.h"
#include "desktop/DownloadDesktop.h"
#include "tavu_config.h"

#include "ActOnce.h"
#include "FakeDesktop.h"
#include "PlayPage.h"
#include "PrivateBus.h"
#include "ProxyEnvironment.h"
#include "ScriptedServer.h"
#include "TestBytes.h"
#include "TestJpegs.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

void prepareEnvironment()
{
    prepareWebEngineEnvironment();
    clearProxyEnvironment();
}
Q_CONSTRUCTOR_FUNCTION(prepareEnvironment)

const QByteArray kVideoPath = "/up/flv/2009/03/15/a1b2c3.flv";
const QByteArray kThumbPath = "/up/thumb/2009/03/15/a1b2c3.jpg";
const QString kPlayPage = QStringLiteral("http://www.tavu.example/play/good");
const QString kLauncherUri = QStringLiteral("application://TavuVDL.desktop");

QByteArray videoHost()
{
    return QByteArray(TAVU_VIDEO_SERVER_HOST).replace("%d", "7");
}

// Answers the save dialog with path and every message box with its default, recording the
// boxes' texts. Polls from a timer, so it acts inside the window's nested loops.
class DialogAnswerer final : public QObject {
public:
    explicit DialogAnswerer(const QString &path) : m_path(path)
    {
        connect(&m_timer, &QTimer::timeout, this, &DialogAnswerer::poll);
        m_timer.start(20);
    }
    QStringList boxes;
    bool saved = false;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || m_done.contains(modal))
            return;
        m_done.removeAll(nullptr);
        m_done.append(modal);
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(m_path);
            saved = true;
            QMetaObject::invokeMethod(
                dialog, [dialog] { static_cast<QDialog *>(dialog)->accept(); }, Qt::QueuedConnection);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << box->text();
            // OK for a message, Yes for the question before closing during a download.
            if (QAbstractButton *button = box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)
                                                                       : box->button(QMessageBox::Yes))
                button->click();
            else
                box->reject();
        }
    }

    QString m_path;
    QTimer m_timer;
    QList<QPointer<QWidget>> m_done;
};

// The stand-in services of one test, on a connection of their own that goes away with them.
struct Services {
    explicit Services(PrivateBus &bus)
        : name(QStringLiteral("services-%1").arg(++count)), conn(bus.connect(name))
    {
    }
    ~Services() { QDBusConnection::disconnectFromBus(name); }
    static inline int count = 0;
    QString name;
    QDBusConnection conn;
};

enum class Ending { Complete, HttpError, SourceChanged };

} // namespace

class tst_Desktop final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void showInFolder_data();
    void showInFolder();
    void downloadEnd_data();
    void downloadEnd();
    void closedDuringDownload();
    void nothingAnswers_data();
    void nothingAnswers();
    void realNotificationServer();

private:
    // A window whose desktop talks to the private bus (or to no bus at all).
    std::unique_ptr<TForm_Main> openWindow(bool withBus = true);
    // Serves a play page and a video of size bytes that pauses for a moment midway, so that
    // the transfer lasts long enough to move the window out of the user's way.
    void serveSite(qint64 size, Ending ending);
    // Presses "开始" and saves to path; with background, another window becomes the active one
    // once the download runs. Returns the message boxes that came up.
    QStringList download(TForm_Main &w, const QString &path, bool background);

    std::unique_ptr<PrivateBus> m_bus;
    ScriptedServer m_server;
    QTemporaryDir m_dir;
    QString m_iniPath;
    QWidget m_elsewhere; // the window the user has turned to
    QByteArray m_jpeg;
};

void tst_Desktop::initTestCase()
{
    setUpApplication(*qApp);
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is not installed (scripts/setup installs it)");
    m_bus = std::make_unique<PrivateBus>();
    QString error;
    QVERIFY2(m_bus->start(&error), qPrintable(error));
    QVERIFY(m_server.start());
    QVERIFY(m_dir.isValid());
    m_jpeg = solidJpeg({160, 120}, QColor(30, 120, 200));
    QVERIFY(!m_jpeg.isEmpty());
    m_iniPath = m_dir.filePath(QStringLiteral("TavuVDL.ini"));
    QFile ini(m_iniPath);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(
        QStringLiteral("[Proxy]\r\nEnable=1\r\nHost=127.0.0.1\r\nPort=%1\r\n").arg(m_server.port()).toUtf8());
    m_elsewhere.setWindowTitle(QStringLiteral("elsewhere"));
    m_elsewhere.resize(200, 100);
}

void tst_Desktop::cleanupTestCase()
{
    m_bus.reset(); // the daemon stops here
}

std::unique_ptr<TForm_Main> tst_Desktop::openWindow(bool withBus)
{
    auto w = std::make_unique<TForm_Main>(MainWindowSetup{m_iniPath, QStringLiteral("about:blank")});
    w->desktop->setBus(std::make_unique<DesktopBus>(withBus ? m_bus->connect(QStringLiteral("program"))
                                                            : QDBusConnection(QStringLiteral("no bus"))));
    w->show();
    w->activateWindow();
    if (!QTest::qWaitForWindowActive(w.get()))
        return nullptr;
    return w;
}

void tst_Desktop::serveSite(qint64 size, Ending ending)
{
    const QByteArray video = randomBytes(size, 5);
    const QByteArray jpeg = m_jpeg;
    const QByteArray host = videoHost();
    auto count = std::make_shared<std::atomic<int>>(0);
    m_server.clearRequests();
    m_server.setHandler([=](const RecordedRequest &request) {
        if (request.host() == "www.tavu.example" && request.path() == "/play/good")
            return ScriptedReply::ok(
                htmlPage(playPageTitle("v", "video")
                         + playPageSelector("http://" + host + "/up/thumb/2009/03/15/TavuUT_a1b2c3.gif",
                                            "<option>1</option>")));
        if (request.host() == host && request.path() == kThumbPath)
            return ScriptedReply::ok(jpeg, {{"Content-Type", "image/jpeg"}});
        if (request.host() != host || request.path() != kVideoPath)
            return ScriptedReply::status(404, "not here");
        if (ending == Ending::HttpError) {
            ScriptedReply reply = ScriptedReply::status(404, "gone");
            reply.stallMs = 700; // long enough to turn to another window
            reply.stallAtBodyByte = -1;
            return reply;
        }
        if ((*count)++ > 0) // a resumed request after the cut
            return ScriptedReply::ok("<html>maintenance</html>", {{"Content-Type", "text/html"}});
        ScriptedReply reply = ScriptedReply::fileRange(video, request);
        reply.stallMs = 700;
        reply.stallAtBodyByte = size / 2;
        if (ending == Ending::SourceChanged)
            reply.cutAfterBodyBytes = size * 3 / 4;
        return reply;
    });
}

QStringList tst_Desktop::download(TForm_Main &w, const QString &path, bool background)
{
    w.Edit1->setText(kPlayPage);
    DialogAnswerer answerer(path);
    // Once data flows, the user turns to another window (or stays in this one).
    ActOnce turnAway(
        &w, [&] { return w.Running; },
        [&] {
            QWidget *target = background ? &m_elsewhere : static_cast<QWidget *>(&w);
            target->show();
            target->activateWindow();
        });
    QTest::mouseClick(w.Button1, Qt::LeftButton);
    turnAway.stop();
    if (!answerer.saved)
        return {QStringLiteral("no save dialog")};
    return answerer.boxes;
}

// ---- "打开文件夹" ----------------------------------------------------------------------------

void tst_Desktop::showInFolder_data()
{
    QTest::addColumn<QString>("fileManager"); // answer, fail, silent, none; "no bus": no bus at all
    QTest::addColumn<bool>("shown");          // the file manager took it: no folder opened

    QTest::newRow("file manager shows the file") << "answer" << true;
    QTest::newRow("file manager fails: the folder opens") << "fail" << false;
    QTest::newRow("file manager silent: the folder opens after the time limit") << "silent" << false;
    QTest::newRow("no file manager on the bus: the folder opens") << "none" << false;
    QTest::newRow("no session bus: the folder opens at once") << "no bus" << false;
}

void tst_Desktop::showInFolder()
{
    QFETCH(QString, fileManager);
    QFETCH(bool, shown);

    Services services(*m_bus);
    const auto mode = fileManager == QLatin1String("fail")     ? FakeFileManager::Mode::Fail
                      : fileManager == QLatin1String("silent") ? FakeFileManager::Mode::Silent
                                                               : FakeFileManager::Mode::Answer;
    FakeFileManager files(mode);
    if (fileManager != QLatin1String("none") && fileManager != QLatin1String("no bus"))
        QVERIFY(files.registerOn(services.conn));

    // Space, '#', '%' and Chinese: each must arrive percent-encoded in the URI.
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("a b#c%d 视频.flv"));
    serveSite(5000, Ending::Complete);
    std::unique_ptr<TForm_Main> w = openWindow(fileManager != QLatin1String("no bus"));
    QVERIFY(w);
    QList<QUrl> opened;
    w->openUrl = [&](const QUrl &url) {
        opened << url;
        return true;
    };
    const QStringList boxes = download(*w, path, false);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u'\n')));
    QVERIFY(w->Button4->isEnabled());

    QTest::mouseClick(w->Button4, Qt::LeftButton);
    if (fileManager == QLatin1String("no bus"))
        QVERIFY(!w->isVisible()); // as without a bus: opened and closed within the click
    QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), DesktopBus::kCallTimeoutMs + 3000);

    const QString uri = QStringLiteral("file://") + target.path()
                        + QStringLiteral("/a%20b%23c%25d%20%E8%A7%86%E9%A2%91.flv");
    if (fileManager == QLatin1String("none") || fileManager == QLatin1String("no bus")) {
        QVERIFY(files.calls.isEmpty());
    } else {
        QCOMPARE(files.calls.size(), 1);
        QCOMPARE(files.calls.first().uris, QStringList{uri});
        QCOMPARE(files.calls.first().startupId, QString());
    }
    if (shown)
        QVERIFY(opened.isEmpty());
    else
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(target.path() + QLatin1Char('/'))});
}

// ---- The end of a download -------------------------------------------------------------------

void tst_Desktop::downloadEnd_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("background");          // the user is in another window at the end
    QTest::addColumn<QStringList>("capabilities"); // of the notification server
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("body"); // as sent; %1 stands for the saved file's folder

    const QStringList full{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
    const QString complete = QStringLiteral("已完成: 1.91 兆字节(100.0%)");
    QTest::newRow("complete, in the background, server with actions and markup")
        << int(Ending::Complete) << true << full << "transfer.complete" << complete;
    QTest::newRow("complete, in the background, server without either")
        << int(Ending::Complete) << true << QStringList{QStringLiteral("body")} << "transfer.complete"
        << complete;
    QTest::newRow("HTTP error, in the background: the body is escaped for markup")
        << int(Ending::HttpError) << true << full << "transfer.error"
        << QStringLiteral("下载文件 %1/Tom &amp; Jerry &lt;1&gt;.flv 失败 #404");
    QTest::newRow("HTTP error, in the background, server without markup: the body as it is")
        << int(Ending::HttpError) << true << QStringList{QStringLiteral("actions")} << "transfer.error"
        << QStringLiteral("下载文件 %1/Tom & Jerry <1>.flv 失败 #404");
    QTest::newRow("file changed on the server, in the background")
        << int(Ending::SourceChanged) << true << QStringList() << "transfer.error"
        << QStringLiteral(
               "下载文件 %1/Tom & Jerry <1>.flv 失败：服务器上的文件已经改变，已下载的部分与它不再相符，"
               "请重新开始下载。");
    QTest::newRow("complete, window active: no notice")
        << int(Ending::Complete) << false << full << QString() << QString();
    QTest::newRow("HTTP error, window active: no notice")
        << int(Ending::HttpError) << false << full << QString() << QString();
}

void tst_Desktop::downloadEnd()
{
    QFETCH(int, ending);
    QFETCH(bool, background);
    QFETCH(QStringList, capabilities);
    QFETCH(QString, category);
    QFETCH(QString, body);

    Services services(*m_bus);
    FakeNotifications notices(capabilities);
    FakeFileManager files;
    LauncherListener dock;
    QVERIFY(notices.registerOn(services.conn));
    QVERIFY(files.registerOn(services.conn));
    QVERIFY(dock.listenOn(services.conn));

    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("Tom & Jerry <1>.flv"));
    const qint64 size = 2000000;
    serveSite(size, Ending(ending));
    std::unique_ptr<TForm_Main> w = openWindow();
    QVERIFY(w);
    QElapsedTimer clock;
    clock.start();
    const QStringList boxes = download(*w, path, background);
    const qint64 tookMs = clock.elapsed();
    // The message box says what it always said, notice or not.
    QCOMPARE(boxes.size(), ending == int(Ending::Complete) ? 0 : 1);
    if (ending == int(Ending::Complete))
        QCOMPARE(QFileInfo(path).size(), size);

    // The launcher: progress while data flowed, a few times a second at most, then hidden and
    // urgent when the user was elsewhere. No data and no one to call: nothing at all.
    if (ending == int(Ending::HttpError) && !background) {
        QTest::qWait(200);
        QCOMPARE(dock.updates.size(), 0);
    } else {
        QTRY_VERIFY(!dock.updates.isEmpty()
                    && !dock.updates.last().properties.value(QStringLiteral("progress-visible")).toBool());
    }
    int shownUpdates = 0;
    for (const LauncherUpdate &u : std::as_const(dock.updates)) {
        QCOMPARE(u.appUri, kLauncherUri);
        QCOMPARE(u.properties.value(QStringLiteral("progress")).metaType(), QMetaType::fromType<double>());
        const double progress = u.properties.value(QStringLiteral("progress")).toDouble();
        QVERIFY2(progress >= 0 && progress <= 1, qPrintable(QString::number(progress)));
        if (u.properties.value(QStringLiteral("progress-visible")).toBool()) {
            QVERIFY2(progress > 0, "a bar shown before any data came");
            ++shownUpdates;
        }
    }
    if (ending != int(Ending::HttpError)) {
        // Data flowed before and after the pause midway.
        QVERIFY2(shownUpdates >= 2, qPrintable(QString::number(shownUpdates)));
        QVERIFY2(shownUpdates <= tookMs / DownloadDesktop::kLauncherIntervalMs + 2,
                 qPrintable(QStringLiteral("%1 updates in %2 ms").arg(shownUpdates).arg(tookMs)));
    }
    if (!dock.updates.isEmpty())
        QCOMPARE(dock.updates.last().properties.value(QStringLiteral("urgent")).toBool(), background);

    if (!background) {
        QTest::qWait(200); // a notice would be on its way by now
        QVERIFY(notices.calls.isEmpty());
        return;
    }
    QTRY_COMPARE(notices.calls.size(), 1);
    const NotifyCall call = notices.calls.first();
    QCOMPARE(call.summary, QStringLiteral("Tom & Jerry <1>.flv"));
    QCOMPARE(call.body, body.contains(QLatin1String("%1")) ? body.arg(target.path()) : body);
    QCOMPARE(call.appName, QStringLiteral("Tavu视频下载器"));
    QCOMPARE(call.icon, QStringLiteral("tavuvdl"));
    QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("TavuVDL"));
    QCOMPARE(call.hints.value(QStringLiteral("category")).toString(), category);
    const bool actions = capabilities.contains(QStringLiteral("actions"));
    const QStringList expectedActions{QStringLiteral("open-folder"), QStringLiteral("打开文件夹")};
    QCOMPARE(call.actions, actions ? expectedActions : QStringList());

    // Back in the window, the entry no longer asks for attention.
    const qsizetype before = dock.updates.size();
    w->activateWindow();
    QTRY_VERIFY(dock.updates.size() > before);
    QCOMPARE(dock.updates.last().properties.value(QStringLiteral("urgent")).toBool(), false);
    QCOMPARE(dock.updates.last().properties.value(QStringLiteral("progress-visible")).toBool(), false);

    if (!actions)
        return;
    // Another program's notice is none of ours, and a client that is not the notification
    // server cannot press our notice's button; ours, pressed on the server, shows the file in
    // its folder once, however often the signal comes, and the window stays.
    QDBusConnection impostor = m_bus->connect(QStringLiteral("impostor"));
    QVERIFY(impostor.isConnected());
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    forged << notices.ids.first() << QStringLiteral("open-folder");
    QVERIFY(impostor.send(forged));
    // A round trip to the bus: the forged signal is on its way to the program before the real one.
    QVERIFY(impostor.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
    notices.invokeAction(notices.ids.first() + 100, QStringLiteral("open-folder"));
    for (int i = 0; i < 5; ++i)
        notices.invokeAction(notices.ids.first(), QStringLiteral("open-folder"));
    QTRY_COMPARE(files.calls.size(), 1);
    QCOMPARE(files.calls.first().uris, QStringList{QStringLiteral("file://") + target.path()
                                                   + QStringLiteral("/Tom%20&%20Jerry%20%3C1%3E.flv")});
    QTest::qWait(200);
    QCOMPARE(files.calls.size(), 1);
    QVERIFY(impostor.send(forged));
    QTest::qWait(200);
    QCOMPARE(files.calls.size(), 1);
    QVERIFY(w->isVisible());
}

// The user ends the program during a download: the dock's bar goes, and there is nothing to
// announce, even with the window in the background.
void tst_Desktop::closedDuringDownload()
{
    Services services(*m_bus);
    FakeNotifications notices({QStringLiteral("actions"), QStringLiteral("body")});
    LauncherListener dock;
    QVERIFY(notices.registerOn(services.conn));
    QVERIFY(dock.listenOn(services.conn));

    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    serveSite(2000000, Ending::Complete);
    std::unique_ptr<TForm_Main> w = openWindow();
    QVERIFY(w);
    // Once the bar is on the dock, the user closes the window and confirms.
    ActOnce closer(
        w.get(), [&] { return !dock.updates.isEmpty(); }, [&] { w->close(); });
    const QStringList boxes = download(*w, path, true);
    closer.stop();
    QCOMPARE(boxes, QStringList{QStringLiteral("下载正在进行，现在退出文件将不完整。是否退出？")});
    QVERIFY(!w->isVisible());
    QVERIFY(QFileInfo(path).size() < 2000000);

    QTRY_VERIFY(!dock.updates.last().properties.value(QStringLiteral("progress-visible")).toBool());
    QCOMPARE(dock.updates.last().properties.value(QStringLiteral("urgent")).toBool(), false);
    QTest::qWait(200);
    QVERIFY(notices.calls.isEmpty());
}

// ---- No one there --------------------------------------------------------------------------

void tst_Desktop::nothingAnswers_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::newRow("a bus with no one on it") << true;
    QTest::newRow("no session bus") << false;
}

// The download still finishes without a word more than before, and the folder still opens.
void tst_Desktop::nothingAnswers()
{
    QFETCH(bool, withBus);
    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("v.flv"));
    serveSite(300000, Ending::Complete);
    std::unique_ptr<TForm_Main> w = openWindow(withBus);
    QVERIFY(w);
    QList<QUrl> opened;
    w->openUrl = [&](const QUrl &url) {
        opened << url;
        return true;
    };
    const QStringList boxes = download(*w, path, true);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u'\n')));
    QCOMPARE(QFileInfo(path).size(), 300000);
    QVERIFY(w->Button3->isEnabled());
    QCOMPARE(w->Label10->text(), QStringLiteral("0 字节/秒"));
    QTRY_VERIFY(!w->Image1->pixmap().isNull()); // the thumbnail, handed over from its thread

    QTest::mouseClick(w->Button4, Qt::LeftButton);
    QTRY_VERIFY(!w->isVisible());
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(target.path() + QLatin1Char('/'))});
}

// ---- A real notification server ----------------------------------------------------------------

// dunst, Debian's small notification server, on the private bus and the test's display: the
// notice of a download finished in the background arrives and is shown.
void tst_Desktop::realNotificationServer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dunst")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("dunstctl")).isEmpty())
        QSKIP("dunst is not installed (scripts/setup installs it)");
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString config = home.filePath(QStringLiteral("dunstrc"));
    {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[global]\nmarkup = full\nshow_age_threshold = -1\n"
                   "[urgency_normal]\ntimeout = 0\n"); // shown until closed
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address());
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    auto dunstctl = [&](const QStringList &args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("dunstctl"), args);
        if (!p.waitForFinished(10000))
            p.kill();
        p.waitForFinished(2000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };

    QProcess dunst;
    dunst.setProcessEnvironment(env);
    dunst.setProcessChannelMode(QProcess::MergedChannels);
    dunst.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config});
    const auto stop = qScopeGuard([&] {
        dunst.terminate();
        if (!dunst.waitForFinished(5000)) {
            dunst.kill();
            dunst.waitForFinished(5000);
        }
    });
    QVERIFY(dunst.waitForStarted(10000));
    QTRY_VERIFY2_WITH_TIMEOUT(m_bus->hasOwner(QStringLiteral("org.freedesktop.Notifications")),
                              qPrintable(QString::fromUtf8(dunst.readAll())), 10000);

    QTemporaryDir target;
    const QString path = target.filePath(QStringLiteral("猫 & 老鼠.flv"));
    serveSite(300000, Ending::Complete);
    std::unique_ptr<TForm_Main> w = openWindow();
    QVERIFY(w);
    const QStringList boxes = download(*w, path, true);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u'\n')));

    QTRY_COMPARE_WITH_TIMEOUT(dunstctl({QStringLiteral("count"), QStringLiteral("displayed")}),
                              QStringLiteral("1"), 10000);
    dunstctl({QStringLiteral("close-all")});
    QTRY_COMPARE_WITH_TIMEOUT(dunstctl({QStringLiteral("count"), QStringLiteral("history")}),
                              QStringLiteral("1"), 10000);
    const QString history = dunstctl({QStringLiteral("history")});
    QVERIFY2(history.contains(QStringLiteral("猫 & 老鼠.flv")), qPrintable(history));
    QVERIFY2(history.contains(QStringLiteral("已完成: 293.0 千字节(100.0%)")), qPrintable(history));
    QVERIFY2(history.contains(QStringLiteral("transfer.complete")), qPrintable(history));
}

QTEST_MAIN(tst_Desktop)
#include "tst_desktop.moc"

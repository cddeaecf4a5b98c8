/*
 * Downloads thumbnails from a local scripted HTTP server through TThumbThread and checks what a
 * QLabel then shows. Each test row gets a fresh server and temporary directory from init, and the
 * thread reads its settings from an ini path in that directory. Most tests wait on a QPointer that
 * turns null once the thread has deleted itself, and only then examine the label, the message
 * boxes and the recorded requests. The exit test instead runs this same executable again as a
 * child process, because main becomes a small window program when its first argument is
 * --close-while-fetching.
 */
#include "PictureArea.h"
#include "ScriptedServer.h"
#include "TestJpegs.h"

#include "settings/IniFile.h"
#include "thumbnail/ThumbThread.h"

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QSemaphore>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include <unistd.h>

namespace {

const QByteArray ThumbPath = "/up/thumb/0/12/34/5678.jpg";

// What the label shows, as a user sees it: the whole 120 x 90 area.
QImage shown(QLabel &label)
{
    // grab() paints the widget, so the label's scaling is part of the result.
    return label.grab().toImage();
}

bool showsQuadrants(QLabel &label)
{
    const QImage image = shown(label);
    // The size is tested first, so the pixel reads stay inside the image. Each sample lies 4
    // pixels in from a corner (115 = 119 - 4, 85 = 89 - 4), so a picture left at 40 x 30, or one
    // that is flipped, misses at least one colour.
    return image.size() == QSize(120, 90) && nearColour(image.pixel(4, 4), Qt::red)
           && nearColour(image.pixel(115, 4), Qt::green) && nearColour(image.pixel(4, 85), Qt::blue)
           && nearColour(image.pixel(115, 85), Qt::yellow);
}

// Starts a thread the way the program does, and hands back a pointer that goes null
// once the thread has finished and deleted itself (its picture, if any, delivered).
QPointer<TThumbThread> startTracked(const QString &url, const QString &iniPath, QLabel *label)
{
    auto *thread = new TThumbThread(iniPath, label);
    // The address and the connection must both be in place before start(), or a quick thread could
    // finish with nobody listening and the pointer would never go null. deleteLater also needs a
    // running event loop, which the QTRY macros of the callers supply.
    thread->URL = url;
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return thread;
}

// Holds a scripted server's handler until the test opens it. The handler keeps its own share,
// so it never waits on a semaphore that the test has already destroyed, and whatever way the
// test ends, the gate opens so that the server can stop.
class HandlerGate {
public:
    HandlerGate() : m_semaphore(std::make_shared<QSemaphore>()) {}
    // Releases add up in the semaphore, so a handler that arrives after the gate is gone still
    // gets through.
    ~HandlerGate() { open(1000); }
    void open(int handlers = 1) { m_semaphore->release(handlers); }
    std::shared_ptr<QSemaphore> share() const { return m_semaphore; }

private:
    std::shared_ptr<QSemaphore> m_semaphore;
};

bool noMessageBoxes()
{
    // Hidden top-level widgets are listed too, so a box that was closed but not yet deleted still
    // counts.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(w))
            return false;
    return true;
}

// Child mode: a window with a picture area whose thumbnail is on its way when the window
// is closed. The parent says "close" on stdin once its server holds the request.
int closeWhileFetching(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(200, 120);
    // The label belongs to the window, so it is destroyed when this function returns: after exec()
    // has ended, but while the application object still exists.
    auto *label = new QLabel(&window);
    makePictureArea(*label);
    window.show();

    // argv[2] is the address and argv[3] the ini file; main has checked that both are there.
    // QApplication takes -platform and its value out of argv, but they come after these two, so
    // the indexes hold.
    startThumbThread(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]), label);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char buffer[64];
        // End of input, where read returns 0, closes the window as well, so the child does not
        // linger when its parent has gone.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) >= 0)
            window.close(); // the last window: the application quits
    });
    const int code = app.exec();
    // Only what the program itself does at exit follows.
    return code;
}

} // namespace

class tst_ThumbThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void showsThePictureStretchedTo120x90_data();
    void showsThePictureStretchedTo120x90();
    void failuresKeepThePreviousPicture_data();
    void failuresKeepThePreviousPicture();
    void usesTheStoredProxy_data();
    void usesTheStoredProxy();
    void labelDestroyedWhileServerStalls_data();
    void labelDestroyedWhileServerStalls();
    void windowClosedWhileThumbnailOnItsWay_data();
    void windowClosedWhileThumbnailOnItsWay();

private:
    // init creates only the directory, so the thread starts without an ini file unless the test
    // has written one, as usesTheStoredProxy does.
    QString iniPath() const { return m_dir->filePath(QStringLiteral("TavuVDL.ini")); }

    // QTest uses one test object for all rows; the optionals let init build a new pair for each
    // row and cleanup destroy it.
    std::optional<QTemporaryDir> m_dir;
    std::optional<ScriptedServer> m_server;
};

void tst_ThumbThread::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_server.emplace();
    QVERIFY(m_server->start());
}

void tst_ThumbThread::cleanup()
{
    // The test function has returned by now and its locals are gone, so a HandlerGate has opened
    // and its handler no longer blocks the server's stop.
    m_server.reset();
    m_dir.reset();
}

void tst_ThumbThread::showsThePictureStretchedTo120x90_data()
{
    QTest::addColumn<QSize>("size");
    // 40 x 30 has the shape of the area and is enlarged three times, and 640 x 480 is reduced. 60
    // x 160 is doubled in width but shrinks to 0.5625 of its height, which scaling that keeps the
    // aspect would not do.
    QTest::newRow("small") << QSize(40, 30);
    QTest::newRow("large") << QSize(640, 480);
    QTest::newRow("portrait, aspect not kept") << QSize(60, 160);
}

void tst_ThumbThread::showsThePictureStretchedTo120x90()
{
    QFETCH(QSize, size);
    m_server->enqueue(ScriptedReply::ok(quadrantJpeg(size, 95), {{"Content-Type", "image/jpeg"}}));

    QLabel label;
    makePictureArea(label);
    startThumbThread(m_server->baseUrl() + ThumbPath, iniPath(), &label);
    QTRY_VERIFY_WITH_TIMEOUT(!label.pixmap().isNull(), 20000);

    // The label keeps the picture in its source size, so 640 x 480 is still 640 x 480 here; the
    // stretch happens when the label is painted.
    QCOMPARE(label.pixmap().size(), size);
    QVERIFY(showsQuadrants(label));

    const QList<RecordedRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].target, ThumbPath);
    // The thumbnail's own client, not the window's.
    QCOMPARE(requests[0].header("User-Agent"), QByteArray("Mozilla/3.0 (compatible; Indy Library)"));
    QVERIFY(noMessageBoxes());
}

void tst_ThumbThread::failuresKeepThePreviousPicture_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("404") << "404";
    QTest::newRow("302 is not followed") << "302";
    QTest::newRow("200 with an empty body") << "empty";
    QTest::newRow("200 with an HTML page") << "html";
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("connection dropped before the answer") << "dropped";
}

void tst_ThumbThread::failuresKeepThePreviousPicture()
{
    QFETCH(QString, kind);

    // A first download showed its thumbnail.
    QLabel label;
    makePictureArea(label);
    m_server->enqueue(ScriptedReply::ok(quadrantJpeg({40, 30}, 95)));
    QPointer<TThumbThread> first = startTracked(m_server->baseUrl() + ThumbPath, iniPath(), &label);
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 20000);
    QVERIFY(showsQuadrants(label));
    // The key identifies the pixmap's content, so an equal key later proves that no other picture
    // was set, not even one that looks the same.
    const qint64 previous = label.pixmap().cacheKey();
    // Without this the first download would be counted among the requests compared at the end.
    m_server->clearRequests();

    QString url = m_server->baseUrl() + "/second.jpg";
    ScriptedServer closed;
    m_server->setHandler([kind](const RecordedRequest &request) {
        // A redirect that was followed would get a valid picture here and so show up twice: as a
        // changed cache key and as a second request.
        if (request.path() == "/elsewhere.jpg")
            return ScriptedReply::ok(quadrantJpeg({8, 8}, 95));
        if (kind == "404")
            return ScriptedReply::status(404, "<html>not found</html>");
        if (kind == "302")
            return ScriptedReply::redirect(302, "/elsewhere.jpg");
        if (kind == "empty")
            return ScriptedReply::ok(QByteArray(), {{"Content-Type", "image/jpeg"}});
        if (kind == "html")
            return ScriptedReply::ok("<html><body>no picture here</body></html>",
                                     {{"Content-Type", "text/html"}});
        // This answers "dropped". The "refused" row talks to another port and does not reach this
        // handler.
        return ScriptedReply::dropConnection();
    });
    if (kind == "refused") {
        // Starting the server yields a port that was free a moment ago. The address is taken while
        // it runs; after stop() nothing listens there and the connection is refused.
        QVERIFY(closed.start());
        url = closed.baseUrl() + "/second.jpg";
        closed.stop();
    }

    QPointer<TThumbThread> second = startTracked(url, iniPath(), &label);
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 20000);

    QCOMPARE(label.pixmap().cacheKey(), previous);
    QVERIFY(showsQuadrants(label));
    QVERIFY(noMessageBoxes());
    const QList<RecordedRequest> requests = m_server->requests();
    if (kind == "refused") {
        QCOMPARE(requests.size(), 0);
    } else {
        QCOMPARE(requests.size(), 1); // a redirect leads nowhere
        QCOMPARE(requests[0].path(), QByteArray("/second.jpg"));
    }
}

void tst_ThumbThread::usesTheStoredProxy_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::newRow("proxy enabled") << true;
    QTest::newRow("proxy disabled") << false;
}

void tst_ThumbThread::usesTheStoredProxy()
{
    QFETCH(bool, enabled);
    ScriptedServer proxy;
    QVERIFY(proxy.start());
    const QByteArray jpeg = quadrantJpeg({40, 30}, 95);
    // Both servers answer with the same picture, so the label looks right on either route and only
    // the request lists tell which one was taken.
    proxy.setHandler([jpeg](const RecordedRequest &) { return ScriptedReply::ok(jpeg); });
    m_server->setHandler([jpeg](const RecordedRequest &) { return ScriptedReply::ok(jpeg); });

    IniFile ini(iniPath());
    // Host and port are stored in both rows, so the disabled row shows that Enable alone decides.
    QVERIFY(ini.WriteBool("Proxy", "Enable", enabled).ok);
    QVERIFY(ini.WriteString("Proxy", "Host", "127.0.0.1").ok);
    QVERIFY(ini.WriteInteger("Proxy", "Port", proxy.port()).ok);

    QLabel label;
    makePictureArea(label);
    const QString url = m_server->baseUrl() + ThumbPath;
    QPointer<TThumbThread> thread = startTracked(url, iniPath(), &label);
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 20000);
    QVERIFY(showsQuadrants(label));

    const QList<RecordedRequest> viaProxy = proxy.requests();
    const QList<RecordedRequest> direct = m_server->requests();
    if (enabled) {
        QCOMPARE(direct.size(), 0);
        QCOMPARE(viaProxy.size(), 1);
        // A plain HTTP request through a proxy names the whole address as its target, while a
        // direct one carries only the path.
        QCOMPARE(viaProxy[0].target, url.toUtf8());
    } else {
        QCOMPARE(viaProxy.size(), 0);
        QCOMPARE(direct.size(), 1);
        QCOMPARE(direct[0].target, ThumbPath);
    }
}

void tst_ThumbThread::labelDestroyedWhileServerStalls_data()
{
    QTest::addColumn<bool>("answerLater"); // false: the server goes away without answering
    QTest::newRow("picture arrives after the label is gone") << true;
    QTest::newRow("server goes away") << false;
}

void tst_ThumbThread::labelDestroyedWhileServerStalls()
{
    QFETCH(bool, answerLater);
    HandlerGate gate;
    const QByteArray jpeg = quadrantJpeg({40, 30}, 95);
    m_server->setHandler([held = gate.share(), jpeg, answerLater](const RecordedRequest &) {
        held->acquire();
        return answerLater ? ScriptedReply::ok(jpeg) : ScriptedReply::dropConnection(true);
    });

    auto *label = new QLabel;
    makePictureArea(*label);
    label->show();
    QPointer<TThumbThread> thread = startTracked(m_server->baseUrl() + ThumbPath, iniPath(), label);
    // From here the thread is in the middle of its fetch, since no reply can leave before the gate
    // opens.
    QVERIFY(m_server->waitForRequests(1, 20000));

    // The label goes first and the gate opens second, so a picture can only arrive when there is
    // nothing left to show it on. The thread must still finish and delete itself.
    delete label;
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 20000);
    QVERIFY(noMessageBoxes());
}

void tst_ThumbThread::windowClosedWhileThumbnailOnItsWay_data()
{
    QTest::addColumn<QString>("then"); // what the server does once the window is closing
    QTest::newRow("server stays silent") << "silent";
    QTest::newRow("picture arrives during exit") << "answer";
    QTest::newRow("connection dropped during exit") << "drop";
}

void tst_ThumbThread::windowClosedWhileThumbnailOnItsWay()
{
    QFETCH(QString, then);
    HandlerGate gate;
    const QByteArray jpeg = quadrantJpeg({40, 30}, 95);
    m_server->setHandler([held = gate.share(), jpeg, then](const RecordedRequest &) {
        held->acquire();
        if (then == "answer")
            return ScriptedReply::ok(jpeg);
        if (then == "drop")
            return ScriptedReply::dropConnection(true);
        // For "silent" the gate stays shut until the test function is left, so this reply is made
        // only after the child is gone.
        ScriptedReply reply;
        reply.silent = true;
        return reply;
    });

    QProcess child;
    // The platform is passed by name because a child process does not inherit its parent's
    // command-line options.
    child.start(QCoreApplication::applicationFilePath(),
                {"--close-while-fetching", m_server->baseUrl() + ThumbPath, iniPath(), "-platform",
                 QGuiApplication::platformName()});
    QVERIFY(child.waitForStarted());
    QVERIFY(m_server->waitForRequests(1, 20000));

    // QProcess only queues these bytes; waitForFinished below passes them on, as no event loop
    // runs here.
    child.write("close\n");
    if (then != "silent")
        gate.open();
    // A hang at exit is the fault looked for; the bound is only there to report it.
    const bool ended = child.waitForFinished(60000);
    if (!ended)
        child.kill();
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(ended, "the program did not end after its window closed");
    // The error text is examined before the exit code, so that a failure quotes it when both are
    // bad. Qt prints the first phrase when a QThread object is deleted while its thread still
    // runs; the other two are how sanitizers word their reports.
    QVERIFY2(!errors.contains("QThread: Destroyed"), errors.constData());
    QVERIFY2(!errors.contains("Sanitizer"), errors.constData());
    QVERIFY2(!errors.contains("runtime error"), errors.constData());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char **argv)
{
    // This is decided before an application object exists, since closeWhileFetching creates its
    // own and a process can hold only one. The four arguments are the program, the flag, the
    // address and the ini path.
    if (argc >= 4 && qstrcmp(argv[1], "--close-while-fetching") == 0)
        return closeWhileFetching(argc, argv);

    QApplication app(argc, argv);
    tst_ThumbThread test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_thumbthread.moc"

// Thumbnails that are cut short or far too large: decoded off the GUI thread, then shown at
// 120 x 90 (huge ones decoded scaled down) or silently dropped. Figures (times, memory) are printed for the record.
#include "PictureArea.h"
#include "ProcessStats.h"
#include "ScriptedServer.h"
#include "TestJpegs.h"

#include "thumbnail/ThumbThread.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

const QByteArray ThumbPath = "/up/thumb/0/12/34/5678.jpg";

// The four corners of what the label shows, as a user sees it.
struct Corners {
    QRgb topLeft, topRight, bottomLeft, bottomRight;
};

Corners shownCorners(QLabel &label)
{
    const QImage image = label.grab().toImage();
    if (image.size() != QSize(120, 90))
        return {};
    return {image.pixel(4, 4), image.pixel(115, 4), image.pixel(4, 85), image.pixel(115, 85)};
}

// A thread started the way the program starts it, with a pointer that goes null once the
// thread has finished and deleted itself (its picture, if any, delivered), and a semaphore
// released on the worker itself when it has finished, whatever the GUI thread is doing.
struct Tracked {
    QPointer<TThumbThread> thread;
    std::shared_ptr<QSemaphore> finished = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<bool>> readyOffGuiThread = std::make_shared<std::atomic<bool>>(false);
};

Tracked startTracked(const QString &url, const QString &iniPath, QLabel *label)
{
    Tracked t;
    auto *thread = new TThumbThread(iniPath, label);
    thread->URL = url;
    QThread *gui = QThread::currentThread();
    QObject::connect(
        thread, &TThumbThread::thumbnailReady, thread,
        [ready = t.readyOffGuiThread, gui] { *ready = QThread::currentThread() != gui; },
        Qt::DirectConnection);
    QObject::connect(
        thread, &QThread::finished, thread, [done = t.finished] { done->release(); }, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    t.thread = thread;
    return t;
}

} // namespace

class tst_BadThumbnail : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void truncatedJpeg_data();
    void truncatedJpeg();
    void hugeJpeg_data();
    void hugeJpeg();

private:
    QString iniPath() const { return m_dir->filePath(QStringLiteral("TavuVDL.ini")); }

    std::optional<QTemporaryDir> m_dir;
    std::optional<ScriptedServer> m_server;
};

void tst_BadThumbnail::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_server.emplace();
    QVERIFY(m_server->start());
}

void tst_BadThumbnail::cleanup()
{
    m_server.reset();
    m_dir.reset();
}

void tst_BadThumbnail::truncatedJpeg_data()
{
    QTest::addColumn<QString>("cut");      // where the data ends
    QTest::addColumn<bool>("closedEarly"); // false: a short body with a matching length
    QTest::addColumn<QString>("shown");    // "no", "part" or "whole"

    QTest::newRow("start-of-image marker only") << "soi" << false << "no";
    QTest::newRow("headers without scan data") << "sos" << false << "no";
    QTest::newRow("headers without scan data, connection closed early") << "sos" << true << "no";
    QTest::newRow("a quarter of the file") << "quarter" << false << "part";
    QTest::newRow("half the file, connection closed early") << "half" << true << "part";
    QTest::newRow("all but the end-of-image marker") << "eoi" << false << "whole";
    QTest::newRow("all but the end-of-image marker, connection closed early") << "eoi" << true << "whole";
}

void tst_BadThumbnail::truncatedJpeg()
{
    QFETCH(QString, cut);
    QFETCH(bool, closedEarly);
    QFETCH(QString, shown);

    const QByteArray jpeg = quadrantJpeg({640, 480}, 90);
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    QVERIFY(sos > 0);
    const qsizetype keep = cut == u"soi"       ? 2
                           : cut == u"sos"     ? sos
                           : cut == u"quarter" ? jpeg.size() / 4
                           : cut == u"half"    ? jpeg.size() / 2
                                               : jpeg.size() - 2;
    QVERIFY(keep > sos || cut == u"soi" || cut == u"sos");
    ScriptedReply reply = ScriptedReply::ok(closedEarly ? jpeg : jpeg.left(keep),
                                            {{"Content-Type", "image/jpeg"}});
    if (closedEarly)
        reply.cutAfterBodyBytes = keep; // the rest was announced but never comes
    m_server->enqueue(reply);

    QLabel label;
    makePictureArea(label);
    Tracked t = startTracked(m_server->baseUrl() + ThumbPath, iniPath(), &label);
    QTRY_VERIFY_WITH_TIMEOUT(t.thread.isNull(), 20000);
    QCOMPARE(m_server->requests().size(), 1);

    qInfo("%lld of %lld bytes: %s", qint64(keep), qint64(jpeg.size()),
          label.pixmap().isNull() ? "dropped" : "shown");
    if (shown == u"no") {
        QVERIFY(label.pixmap().isNull());
        return;
    }
    QCOMPARE(label.pixmap().size(), QSize(640, 480));
    const Corners c = shownCorners(label);
    QVERIFY(nearColour(c.topLeft, Qt::red));
    QVERIFY(nearColour(c.topRight, Qt::green));
    if (shown == u"whole") {
        QVERIFY(nearColour(c.bottomLeft, Qt::blue));
        QVERIFY(nearColour(c.bottomRight, Qt::yellow));
    } else {
        // What never arrived is painted grey by the decoder.
        QVERIFY(nearColour(c.bottomLeft, QColor(128, 128, 128)));
        QVERIFY(nearColour(c.bottomRight, QColor(128, 128, 128)));
    }
}

void tst_BadThumbnail::hugeJpeg_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("gray");

    QTest::newRow("5000 x 5000") << QSize(5000, 5000) << false;
    QTest::newRow("5792 x 5792, 128 MiB at 4 bytes a pixel") << QSize(5792, 5792) << false;
    QTest::newRow("5793 x 5793, just over") << QSize(5793, 5793) << false;
    QTest::newRow("8000 x 8000") << QSize(8000, 8000) << false;
    QTest::newRow("8000 x 8000 grayscale") << QSize(8000, 8000) << true;
}

void tst_BadThumbnail::hugeJpeg()
{
    QFETCH(QSize, size);
    QFETCH(bool, gray);

    // Whatever its size, the picture arrives: one too large for the reader's allocation limit
    // (Qt 6: 128 MiB of 32-bit pixels) is decoded scaled down, since it is only shown at 120 x 90.
    const int limitMiB = QImageReader::allocationLimit();
    const QSize expectedSize = size.boundedTo(QSize(1200, 900));

    const QByteArray jpeg = quadrantJpeg(size, 90, gray);
    m_server->enqueue(ScriptedReply::ok(jpeg, {{"Content-Type", "image/jpeg"}}));

    QWidget window;
    window.resize(200, 120);
    auto *label = new QLabel(&window);
    makePictureArea(*label);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const qint64 rssBefore = statusKiB("VmRSS");
    const bool peakReset = resetPeakRss();
    QElapsedTimer clock;
    clock.start();
    Tracked t = startTracked(m_server->baseUrl() + ThumbPath, iniPath(), label);

    // The GUI thread does nothing at all until the worker has fetched and decoded: the work
    // is done without it.
    QVERIFY(t.finished->tryAcquire(1, 120000));
    const qint64 workerMs = clock.restart();
    QVERIFY(t.readyOffGuiThread->load());

    // Then the hand-over and the first paint run on the GUI thread; the longest time it
    // spends away from its event loop is what a user would feel.
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    ticker.start();
    QTRY_VERIFY_WITH_TIMEOUT(t.thread.isNull(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!label->pixmap().isNull(), 20000);
    label->repaint();
    QTest::qWait(50);
    ticker.stop();
    longestGap = std::max(longestGap, sinceTick.elapsed());
    const qint64 handOverMs = clock.elapsed();
    const qint64 peak = statusKiB("VmHWM");

    qInfo("%dx%d%s: %lld KiB of JPEG, %s (limit %d MiB); fetch and decode on the worker %lld ms; "
          "hand-over and paint %lld ms, longest GUI stall %lld ms; resident %lld MiB before, "
          "peak %lld MiB%s, %lld MiB after",
          size.width(), size.height(), gray ? " gray" : "", qint64(jpeg.size() / 1024), "shown", limitMiB,
          workerMs, handOverMs, longestGap, rssBefore / 1024, peak / 1024, peakReset ? "" : " since start",
          statusKiB("VmRSS") / 1024);

    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(label->pixmap().size(), expectedSize);
    const Corners c = shownCorners(*label);
    if (gray) {
        QVERIFY(qGray(c.topLeft) != qGray(c.bottomRight));
    } else {
        QVERIFY(nearColour(c.topLeft, Qt::red));
        QVERIFY(nearColour(c.topRight, Qt::green));
        QVERIFY(nearColour(c.bottomLeft, Qt::blue));
        QVERIFY(nearColour(c.bottomRight, Qt::yellow));
    }
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    tst_BadThumbnail test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_badthumbnail.moc"

// Background writes of a download's new bytes: which ranges are handed to the disk, that the
// caller never waits for them, and what happens to the requests when the file is cut back,
// closed, or cannot start writes.
#include "download/Writeback.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

using Range = std::pair<qint64, qint64>; // from, to

namespace {

// Records every request; a closed gate holds a request until it is opened.
class Recorder final {
public:
    Writeback::StartWrite startWrite(bool result = true)
    {
        return [this, result](int, qint64 from, qint64 length) {
            std::unique_lock lock(m_mutex);
            m_inRequest = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
            m_ranges.append({from, from + length});
            m_inRequest = false;
            m_changed.notify_all();
            return result;
        };
    }
    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitInRequest()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_inRequest; });
    }
    // Waits until count requests have been recorded (or the time is up), then returns them all.
    QList<Range> ranges(qsizetype count, std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, wait, [&] { return m_ranges.size() >= count; });
        return m_ranges;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    bool m_inRequest = false;
    QList<Range> m_ranges;
};

} // namespace

class TestWriteback final : public QObject {
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void callerNeverWaits();
    void cutBackWhileWriting();
    void closingWaitsForTheRequestInHand();
    void failedStartEndsRequests();
    void realFile();
};

void TestWriteback::requests_data()
{
    QTest::addColumn<QList<qint64>>("ends");     // the file's end after each block; step 100
    QTest::addColumn<QList<qint64>>("counts");   // requests made once that block is handled
    QTest::addColumn<QList<qint64>>("expected"); // from, to of each request, in order

    QTest::newRow("less than a step") << QList<qint64>{50, 99} << QList<qint64>{0, 0} << QList<qint64>{};
    QTest::newRow("a step at a time") << QList<qint64>{60, 100, 150, 230, 290} << QList<qint64>{0, 1, 1, 2, 2}
                                      << QList<qint64>{0, 100, 100, 230};
    QTest::newRow("one large block") << QList<qint64>{1000} << QList<qint64>{1} << QList<qint64>{0, 1000};
    QTest::newRow("cut back inside what was written")
        << QList<qint64>{300, 120, 150, 220, 260} << QList<qint64>{1, 1, 1, 2, 2}
        << QList<qint64>{0, 300, 120, 220};
    QTest::newRow("cut back to nothing") << QList<qint64>{250, 0, 60, 100} << QList<qint64>{1, 1, 1, 2}
                                         << QList<qint64>{0, 250, 0, 100};
}

void TestWriteback::requests()
{
    QFETCH(QList<qint64>, ends);
    QFETCH(QList<qint64>, counts);
    QFETCH(QList<qint64>, expected);
    QList<Range> want;
    for (qsizetype i = 0; i + 1 < expected.size(); i += 2)
        want.append({expected[i], expected[i + 1]});

    Recorder recorder;
    {
        Writeback writeback(3, 100, recorder.startWrite());
        for (qsizetype i = 0; i < ends.size(); ++i) {
            writeback.written(ends[i]);
            // Each request is let finish before the next block, so that none are merged here.
            QCOMPARE(recorder.ranges(counts[i]).size(), counts[i]);
        }
        // Nothing further may come, nor when it is closed.
        QCOMPARE(recorder.ranges(want.size() + 1, std::chrono::milliseconds(100)), want);
    }
    QCOMPARE(recorder.ranges(want.size() + 1, std::chrono::milliseconds(0)), want);
}

void TestWriteback::callerNeverWaits()
{
    Recorder recorder;
    recorder.close();
    Writeback writeback(3, 100, recorder.startWrite());
    writeback.written(100);
    QVERIFY(recorder.waitInRequest());
    // The thread waits for the disk; the blocks keep coming and each call returns at once.
    QElapsedTimer clock;
    clock.start();
    for (qint64 end = 150; end <= 1000; end += 50)
        writeback.written(end);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(recorder.ranges(0).isEmpty());
    recorder.open();
    // What arrived meanwhile goes out as one request.
    QCOMPARE(recorder.ranges(2), (QList<Range>{{0, 100}, {100, 1000}}));
}

void TestWriteback::cutBackWhileWriting()
{
    // The file is cut back and written again while the disk is busy with the bytes it held
    // before: the rewritten bytes get a request of their own.
    Recorder recorder;
    recorder.close();
    Writeback writeback(3, 100, recorder.startWrite());
    writeback.written(300);
    QVERIFY(recorder.waitInRequest());
    writeback.written(120);
    writeback.written(220);
    recorder.open();
    QCOMPARE(recorder.ranges(2), (QList<Range>{{0, 300}, {120, 220}}));
}

void TestWriteback::closingWaitsForTheRequestInHand()
{
    Recorder recorder;
    recorder.close();
    auto writeback = std::make_unique<Writeback>(3, 100, recorder.startWrite());
    writeback->written(100);
    QVERIFY(recorder.waitInRequest());
    writeback->written(500);

    std::atomic<bool> gone{false};
    std::thread closer([&] {
        writeback.reset();
        gone = true;
    });
    QThread::msleep(100);
    QVERIFY(!gone); // the descriptor is still in use by the request in hand
    recorder.open();
    closer.join();
    QVERIFY(gone);
    // The request in hand finished; the one waiting behind it was dropped.
    QCOMPARE(recorder.ranges(1), (QList<Range>{{0, 100}}));
}

void TestWriteback::failedStartEndsRequests()
{
    Recorder recorder;
    Writeback writeback(3, 100, recorder.startWrite(false));
    writeback.written(100);
    QCOMPARE(recorder.ranges(1).size(), 1);
    writeback.written(200);
    writeback.written(5000);
    QCOMPARE(recorder.ranges(2, std::chrono::milliseconds(100)), (QList<Range>{{0, 100}}));
}

void TestWriteback::realFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("video.flv")));
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QByteArray block(1 << 20, '\0');
    {
        Writeback writeback(file.handle(), 1 << 20);
        for (int i = 0; i < 4; ++i) {
            block.fill(char('a' + i));
            QCOMPARE(file.write(block), qint64(block.size()));
            writeback.written(file.size());
        }
        QVERIFY(Writeback::startWriting(file.handle(), 0, file.size()));
    }
    QCOMPARE(::fdatasync(file.handle()), 0);
    QVERIFY(file.seek(0));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(file.read(1 << 20), QByteArray(1 << 20, char('a' + i)));

    // Where the kernel cannot start writes (a pipe), the call says so.
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    QVERIFY(!Writeback::startWriting(fds[1], 0, 100));
    ::close(fds[0]);
    ::close(fds[1]);
}

QTEST_GUILESS_MAIN(TestWriteback)
#include "tst_writeback.moc"

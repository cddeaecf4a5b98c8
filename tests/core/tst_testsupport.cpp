// The shared test helpers other tests build on: the byte generators must give the same
// bytes on every run (recorded files and range checks depend on it), and the act-once
// helpers must act exactly once, and only from the event loop.
#include "ActOnce.h"
#include "PlayPage.h"
#include "TestBytes.h"

#include <QCoreApplication>
#include <QSet>
#include <QTest>

// Qt Test runs the slots in order of declaration. A slot named with _data fills the table for the
// slot of the same name without it, which then runs once per row.
class TestTestSupport final : public QObject {
    Q_OBJECT

private slots:
    void strideBytesAtOffsets_data();
    void strideBytesAtOffsets();
    void seededGeneratorsRepeat_data();
    void seededGeneratorsRepeat();
    void playPagePieces_data();
    void playPagePieces();
    void postOnceAtFiresOnce_data();
    void postOnceAtFiresOnce();
    void actOnceActsOnce();
};

void TestTestSupport::strideBytesAtOffsets_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QByteArray>("expected");

    // Each letter is 7 places after the one before, wrapping at 26: a, h, o, v, then 28 - 26 = 2,
    // c. In the next row, index 250 gives 1750 mod 26 = 8, i; index 251 gives 15 plus a drift of
    // 1, which is 16, q.
    QTest::newRow("letters, start") << letterBytes(300) << qint64(0) << QByteArray("ahovcjqx");
    // The drift shifts the sequence by one letter every 251 bytes.
    QTest::newRow("letters, across the drift") << letterBytes(300) << qint64(250) << QByteArray("iqxel");
    // Byte i is (13 * i + i / 977) mod 256. Index 975 gives 12675 mod 256 = 0x83 and 976 gives
    // 0x90; at 977 the drift adds one, so 0x9D becomes 0x9E. The explicit length 4 sets the size
    // of the expected array.
    QTest::newRow("bytes, across the drift")
        << strideBytes(1000, 13, 977) << qint64(975) << QByteArray("\x83\x90\x9E\xAB", 4);
    QTest::newRow("empty") << strideBytes(0, 13, 977) << qint64(0) << QByteArray();
}

void TestTestSupport::strideBytesAtOffsets()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, offset);
    QFETCH(QByteArray, expected);
    // mid() stops at the end of the array, so a generator that returns too few bytes yields a
    // shorter piece and fails the comparison.
    QCOMPARE(bytes.mid(offset, expected.size()), expected);
}

void TestTestSupport::seededGeneratorsRepeat_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("again");
    QTest::addColumn<QByteArray>("otherSeed");

    // The two calls with seed 7 are separate, so state carried over from one call to the next
    // would show up as a difference.
    QTest::newRow("xorshift") << xorshiftBytes(4096, 7) << xorshiftBytes(4096, 7) << xorshiftBytes(4096, 8);
    QTest::newRow("Qt's generator") << randomBytes(4096, 7) << randomBytes(4096, 7) << randomBytes(4096, 8);
}

void TestTestSupport::seededGeneratorsRepeat()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, again);
    QFETCH(QByteArray, otherSeed);
    QCOMPARE(first.size(), 4096);
    QCOMPARE(again, first);
    QVERIFY(otherSeed != first);
    // Not a constant run: every byte value turns up in 4 KiB of a decent generator.
    QCOMPARE(QSet<char>(first.begin(), first.end()).size(), 256);
}

void TestTestSupport::playPagePieces_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QByteArray>("expected");

    // Without a label argument the page shows "x" in the bold tag; the next row passes "video" in
    // its place.
    QTest::newRow("smallest page")
        << playPageOf("Title", "http://vs1.example/t.gif")
        << QByteArray("<html><body>\n<h2><!--  --><b>x</b>\nTitle\n</h2>\n"
                      "<select onchange=\"changeThumbnail('http://vs1.example/t.gif')\"></select>\n"
                      "</body></html>\n");
    // Assembles the page from its pieces: the head element appears only when head content is
    // given, and the options go between the select tags unchanged.
    QTest::newRow("head, label and options")
        << htmlPage(playPageTitle("T", "video") + playPageSelector("a", "<option>1</option>"),
                    "<meta charset=\"gb2312\">")
        << QByteArray("<html><head><meta charset=\"gb2312\"></head><body>\n"
                      "<h2><!--  --><b>video</b>\nT\n</h2>\n"
                      "<select onchange=\"changeThumbnail('a')\"><option>1</option></select>\n"
                      "</body></html>\n");
    QTest::newRow("no title, no selector") << htmlPage({}) << QByteArray("<html><body>\n</body></html>\n");
}

void TestTestSupport::playPagePieces()
{
    QFETCH(QByteArray, page);
    QFETCH(QByteArray, expected);
    QCOMPARE(page, expected);
}

void TestTestSupport::postOnceAtFiresOnce_data()
{
    QTest::addColumn<QList<qint64>>("counts");
    QTest::addColumn<qint64>("threshold");
    QTest::addColumn<bool>("fires");

    QTest::newRow("reached exactly") << QList<qint64>{10, 20, 30} << qint64(20) << true;
    // The count jumps from 10 to 25 and never equals 20, so the handler has to test for at least
    // the threshold, not for equality.
    QTest::newRow("passed over") << QList<qint64>{10, 25, 40} << qint64(20) << true;
    // A threshold of 0 is already met by a count of 0, so the first call fires.
    QTest::newRow("first count, threshold 0") << QList<qint64>{0, 5} << qint64(0) << true;
    QTest::newRow("never reached") << QList<qint64>{10, 19} << qint64(20) << false;
}

void TestTestSupport::postOnceAtFiresOnce()
{
    QFETCH(QList<qint64>, counts);
    QFETCH(qint64, threshold);
    QFETCH(bool, fires);

    bool fired = false;
    int runs = 0;
    // The handler and the posted action keep references to runs and fired, so both variables are
    // declared first and outlive the event processing below.
    const auto handler = postOnceAt(
        threshold, [&] { ++runs; }, &fired);
    for (qint64 count : counts)
        handler(count);
    // The flag is set during the handler call itself, while the action still waits for the event
    // loop.
    QCOMPARE(fired, fires);
    QCOMPARE(runs, 0); // posted, not called from inside the handler
    QCoreApplication::processEvents();
    QCOMPARE(runs, fires ? 1 : 0);
    // The same counts pass the threshold a second time; a handler that has fired must stay silent,
    // and one that never reached it still must not run.
    for (qint64 count : counts)
        handler(count);
    QCoreApplication::processEvents();
    QCOMPARE(runs, fires ? 1 : 0);
}

void TestTestSupport::actOnceActsOnce()
{
    QObject context;
    int polls = 0;
    int runs = 0;
    bool doneDuringAction = false;
    // The action refers to act while act is still being constructed. That works because the action
    // runs only later, from the event loop. The condition is false for two polls and true from the
    // third on.
    ActOnce act(
        &context, [&] { return ++polls >= 3; },
        [&] {
            ++runs;
            // Records whether done() is already true while the action runs, so an action may rely
            // on it.
            doneDuringAction = act.done();
        });
    QVERIFY(!act.done());
    // Runs the event loop, which the polling needs, and gives up after five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(act.done(), 5000);
    QCOMPARE(runs, 1);
    QVERIFY(doneDuringAction);
    QTest::qWait(100); // the condition still holds; the action must not run again
    QCOMPARE(runs, 1);
    act.stop();
}

QTEST_GUILESS_MAIN(TestTestSupport)
#include "tst_testsupport.moc"

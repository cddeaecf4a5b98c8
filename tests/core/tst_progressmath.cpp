/*
 * Checks the arithmetic behind the progress display: the speed from bytes and seconds, the texts
 * made from such figures, and the scaling of 64-bit sizes to a bar that counts in int. For the
 * bar, barShift picks how many bits to drop from the total, and barValue must then get that same
 * shift for the maximum and for each position, or the ratio between them is lost.
 */
#include "download/ProgressMath.h"

#include <QTest>

#include <limits>

using namespace ProgressMath;

class TestProgressMath final : public QObject {
    Q_OBJECT
private slots:
    void speedRounding_data();
    void speedRounding();
    void texts_data();
    void texts();
    void bar_data();
    void bar();
};

void TestProgressMath::speedRounding_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("1 MiB in 2 s") << qint64(1048576) << 2.0 << qint64(524288);
    QTest::newRow("100000 B/s over 10.24 s") << qint64(1024000) << 10.24 << qint64(100000);
    // Halves go to the even neighbour.
    QTest::newRow("0.5 -> 0") << qint64(1) << 2.0 << qint64(0);
    // 3 bytes in 2 s are 1.5 and go up to 2; 5 bytes are 2.5 and go down to 2.
    QTest::newRow("1.5 -> 2") << qint64(3) << 2.0 << qint64(2);
    QTest::newRow("2.5 -> 2") << qint64(5) << 2.0 << qint64(2);
    QTest::newRow("3.5 -> 4") << qint64(7) << 2.0 << qint64(4);
    QTest::newRow("2.6 -> 3") << qint64(13) << 5.0 << qint64(3);
    // No time passed (same clock tick) or nothing received: the difference itself.
    QTest::newRow("same tick") << qint64(500) << 0.0 << qint64(500);
    QTest::newRow("nothing received") << qint64(0) << 3.0 << qint64(0);
    QTest::newRow("negative difference") << qint64(-10) << 1.0 << qint64(-10);
    // The quotient is about 9.2e27, far above the largest qint64, so the result is held at that
    // limit; converting such a double would be undefined.
    QTest::newRow("tiny window does not overflow")
        << std::numeric_limits<qint64>::max() << 1e-9 << std::numeric_limits<qint64>::max();
}

void TestProgressMath::speedRounding()
{
    QFETCH(qint64, bytes);
    QFETCH(double, seconds);
    QFETCH(qint64, expected);
    QCOMPARE(speed(bytes, seconds), expected);
}

void TestProgressMath::texts_data()
{
    // The functions under test are called while the rows are built; texts() only compares.
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");

    const QLocale c = QLocale::c();
    const QLocale german(QLocale::German);

    QTest::newRow("speed 1 MiB in 2 s")
        << speedText(speed(1048576, 2.0), c) << QStringLiteral("512.0 千字节/秒");
    // 100000 / 1024 is 97.656, shown with one decimal.
    QTest::newRow("speed 100000 B/s") << speedText(100000, c) << QStringLiteral("97.7 千字节/秒");
    QTest::newRow("speed zero") << speedText(0, c) << QStringLiteral("0 字节/秒");
    QTest::newRow("speed German") << speedText(524288, german) << QStringLiteral("512,0 千字节/秒");

    QTest::newRow("half of 10 MiB") << completedText(5242880, 10485760, c)
                                    << QStringLiteral("5.00 兆字节(50.0%)");
    QTest::newRow("complete") << completedText(10485760, 10485760, c)
                              << QStringLiteral("10.00 兆字节(100.0%)");
    QTest::newRow("nothing yet") << completedText(0, 10485760, c) << QStringLiteral("0 字节(0.0%)");
    // 1 of 16 is 6.25%. Rounding to even, as speed() does, would give 6.2.
    QTest::newRow("percent half goes away from zero")
        << completedText(1, 16, c) << QStringLiteral("1 字节(6.3%)");
    // 4227072 bytes are 4.03125 MiB and 40.3125% of 10 MiB.
    QTest::newRow("resumed past 40 %")
        << completedText(4194304 + 32768, 10485760, c) << QStringLiteral("4.03 兆字节(40.3%)");
    QTest::newRow("more than announced") << completedText(11, 10, c) << QStringLiteral("11 字节(110.0%)");
    QTest::newRow("beyond 2 GiB") << completedText(3758096384, 7516192768, c)
                                  << QStringLiteral("3.50 千兆字节(50.0%)");
    QTest::newRow("German") << completedText(5242880, 10485760, german)
                            << QStringLiteral("5,00 兆字节(50,0%)");
    QTest::newRow("unknown total") << completedText(1536, 0, c) << QStringLiteral("1.5 千字节");
    QTest::newRow("unknown total, nothing yet") << completedText(0, 0, c) << QStringLiteral("0 字节");
    QTest::newRow("negative total") << completedText(700, -1, c) << QStringLiteral("700 字节");
}

void TestProgressMath::texts()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

// The shift is the smallest that brings the total into an int. 2147483647 needs none; 4294967296
// halved once is 2147483648, still one too many, so it takes 2.
void TestProgressMath::bar_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expectedShift");

    QTest::newRow("unknown") << qint64(0) << 0;
    QTest::newRow("10 MB") << qint64(10000000) << 0;
    QTest::newRow("largest int") << qint64(2147483647) << 0;
    QTest::newRow("2 GiB") << qint64(2147483648) << 1;
    QTest::newRow("3.5 GiB") << qint64(3758096384) << 1;
    QTest::newRow("4 GiB") << qint64(4294967296) << 2;
    QTest::newRow("1 TiB + 5") << (qint64(1) << 40) + 5 << 10;
    QTest::newRow("largest qint64") << std::numeric_limits<qint64>::max() << 32;
}

void TestProgressMath::bar()
{
    QFETCH(qint64, total);
    QFETCH(int, expectedShift);

    const int shift = barShift(total);
    QCOMPARE(shift, expectedShift);
    const int maximum = barValue(total, shift);
    QCOMPARE(qint64(maximum), total >> shift);
    QVERIFY(maximum >= 0);
    // The range is used well: a shifted maximum keeps at least 30 bits.
    if (shift > 0)
        QVERIFY(maximum >= (1 << 30));

    // Positions keep their ratio to the maximum and never leave the bar's range.
    const int half = barValue(total / 2, shift);
    // Halving loses at most the lowest bit: for 2147483647 the half is 1073741823, and twice that
    // is one below the maximum. The tolerance of two leaves one to spare.
    QVERIFY(qAbs(qint64(half) * 2 - maximum) <= 2);
    QCOMPARE(barValue(0, shift), 0);
    QCOMPARE(barValue(-5, shift), 0);
    QVERIFY(barValue(total, shift) <= maximum);
    // Four times a large total would overflow qint64, so the largest value stands in for it.
    const qint64 beyond = total > std::numeric_limits<qint64>::max() / 4 ? std::numeric_limits<qint64>::max()
                                                                         : total * 4 + 1;
    // More bytes than announced may pass the maximum but not the int: for a total of 2147483647
    // the 8589934589 bytes have to stop at 2147483647.
    QVERIFY(barValue(beyond, shift) >= maximum);
    QVERIFY(barValue(beyond, shift) <= std::numeric_limits<int>::max());
}

QTEST_APPLESS_MAIN(TestProgressMath)
#include "tst_progressmath.moc"

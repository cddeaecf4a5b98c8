/*
 * Checks the text that FormatSize() gives for byte counts and the rounding of
 * formatFixedHalfAway(), from tables of inputs and exact expected strings. The size rows pin down
 * where one unit gives way to the next, how many decimals a unit shows and which decimal separator
 * a locale brings. The rounding rows separate exact binary halves, which go away from zero, from
 * decimal halves that a double can only approximate.
 */
#include "download/FormatSize.h"

#include <QTest>

#include <limits>

// A slot ending in _data supplies the rows for the slot it is named after; Qt Test calls that slot
// once per row.
class TestFormatSize final : public QObject {
    Q_OBJECT
private slots:
    void formatSize_data();
    void formatSize();
    void halfAway_data();
    void halfAway();
};

void TestFormatSize::formatSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");

    const QLocale c = QLocale::c();
    const QLocale german(QLocale::German, QLocale::Germany);

    // Each bound belongs to the smaller unit.
    QTest::newRow("0") << qint64(0) << c << QStringLiteral("0 字节");
    // Values below zero are never scaled, whatever their magnitude, and keep the byte unit.
    QTest::newRow("-1") << qint64(-1) << c << QStringLiteral("-1 字节");
    QTest::newRow("-5000 stays bytes") << qint64(-5000) << c << QStringLiteral("-5000 字节");
    // This value has no positive counterpart in qint64, so code that negated it first would
    // overflow.
    QTest::newRow("smallest qint64") << std::numeric_limits<qint64>::min() << c
                                     << QStringLiteral("-9223372036854775808 字节");
    QTest::newRow("1024") << qint64(1024) << c << QStringLiteral("1024 字节");
    QTest::newRow("1025") << qint64(1025) << c << QStringLiteral("1.0 千字节");
    // 1048575 / 1024 is about 1023.999, which one decimal shows as 1024.0. The unit is chosen from
    // the byte count before rounding, so the result does not move up to the next one.
    QTest::newRow("1048575 rounds up within its unit")
        << qint64(1048575) << c << QStringLiteral("1024.0 千字节");
    QTest::newRow("1048576") << qint64(1048576) << c << QStringLiteral("1024.0 千字节");
    // One byte above the bound changes the unit, and the number of decimals goes from one to two.
    QTest::newRow("1048577") << qint64(1048577) << c << QStringLiteral("1.00 兆字节");
    QTest::newRow("1073741824") << qint64(1073741824) << c << QStringLiteral("1024.00 兆字节");
    QTest::newRow("1073741825") << qint64(1073741825) << c << QStringLiteral("1.00 千兆字节");
    QTest::newRow("3758096384") << qint64(3758096384) << c << QStringLiteral("3.50 千兆字节");
    // 2^63 - 1 divided by 2^30 is just under 2^33 = 8589934592 and rounds up to it. There is no
    // larger unit to move to.
    QTest::newRow("largest qint64") << std::numeric_limits<qint64>::max() << c
                                    << QStringLiteral("8589934592.00 千兆字节");

    // Exact halves go away from zero (to even they would give the other neighbour).
    QTest::newRow("1280 = 1.25 KiB") << qint64(1280) << c << QStringLiteral("1.3 千字节");
    QTest::newRow("2304 = 2.25 KiB") << qint64(2304) << c << QStringLiteral("2.3 千字节");
    // With one decimal, 1.125 lies nearer to 1.1 than to 1.2. The same ratio in the next row has
    // two decimals, is an exact half there and goes up to 1.13.
    QTest::newRow("1152 = 1.125 KiB, no half") << qint64(1152) << c << QStringLiteral("1.1 千字节");
    QTest::newRow("1179648 = 1.125 MiB") << qint64(1179648) << c << QStringLiteral("1.13 兆字节");
    QTest::newRow("1703936 = 1.625 MiB") << qint64(1703936) << c << QStringLiteral("1.63 兆字节");
    QTest::newRow("1207959552 = 1.125 GiB") << qint64(1207959552) << c << QStringLiteral("1.13 千兆字节");

    QTest::newRow("German 1280") << qint64(1280) << german << QStringLiteral("1,3 千字节");
    QTest::newRow("German 1179648") << qint64(1179648) << german << QStringLiteral("1,13 兆字节");
    QTest::newRow("German 3758096384") << qint64(3758096384) << german << QStringLiteral("3,50 千兆字节");
    // The German locale would group thousands as 1.024 by default, so this guards against a
    // separator in plain byte counts.
    QTest::newRow("German bytes without grouping") << qint64(1024) << german << QStringLiteral("1024 字节");
}

void TestFormatSize::formatSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    QCOMPARE(FormatSize(bytes, locale), expected);
}

void TestFormatSize::halfAway_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("expected");

    QTest::newRow("1.25") << 1.25 << 1 << QStringLiteral("1.3");
    QTest::newRow("-1.25") << -1.25 << 1 << QStringLiteral("-1.3");
    QTest::newRow("0.125") << 0.125 << 2 << QStringLiteral("0.13");
    QTest::newRow("9.75") << 9.75 << 1 << QStringLiteral("9.8");
    // With no decimals the text has no separator either. Rounding to even would give 0 here and 2
    // in the next row.
    QTest::newRow("0.5") << 0.5 << 0 << QStringLiteral("1");
    QTest::newRow("2.5") << 2.5 << 0 << QStringLiteral("3");
    QTest::newRow("-0.5") << -0.5 << 0 << QStringLiteral("-1");
    // The carry adds a digit, so the result is longer than the whole part of the input.
    QTest::newRow("9.5 carries") << 9.5 << 0 << QStringLiteral("10");
    QTest::newRow("99.75") << 99.75 << 1 << QStringLiteral("99.8");
    QTest::newRow("99.95 lies above the half and carries") << 99.95 << 1 << QStringLiteral("100.0");
    QTest::newRow("999.875") << 999.875 << 2 << QStringLiteral("999.88");
    QTest::newRow("99.5 carries all through") << 99.5 << 0 << QStringLiteral("100");
    QTest::newRow("9.995 is no half in binary") << 9.995 << 2 << QStringLiteral("9.99");
    // Decimal halves that are not exact in binary round to their true nearest neighbour.
    QTest::newRow("2.675 lies below the half") << 2.675 << 2 << QStringLiteral("2.67");
    QTest::newRow("1.005 lies below the half") << 1.005 << 2 << QStringLiteral("1.00");
    QTest::newRow("0.05 lies above the half") << 0.05 << 1 << QStringLiteral("0.1");
    QTest::newRow("0.15 lies below the half") << 0.15 << 1 << QStringLiteral("0.1");
    // This is 2^52 - 0.5, where doubles are 0.5 apart, so the half is still exact.
    QTest::newRow("large tie") << 4503599627370495.5 << 0 << QStringLiteral("4503599627370496");
    // 2^50 + 0.25 is exact too, but ten times it lies above 2^53, where halves cannot be held.
    // Scaling before rounding would lose the tie.
    QTest::newRow("large tie at one decimal")
        << 1125899906842624.25 << 1 << QStringLiteral("1125899906842624.3");
}

void TestFormatSize::halfAway()
{
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, expected);
    QCOMPARE(formatFixedHalfAway(value, decimals, QLocale::c()), expected);
    QString comma = expected;
    // The German text is derived by swapping the separator. That works because the expected
    // strings hold no grouping, so the large values also prove that none is inserted.
    comma.replace(QLatin1Char('.'), QLatin1Char(','));
    QCOMPARE(formatFixedHalfAway(value, decimals, QLocale(QLocale::German)), comma);
}

// No application object is created; both functions get their locale as an argument.
QTEST_APPLESS_MAIN(TestFormatSize)
#include "tst_formatsize.moc"

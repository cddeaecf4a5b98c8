/*
 * Checks the progress line of the command line program: its text, the speed shown in it and what
 * reaches the terminal. progressLineText builds the text, SpeedWindow works out the speed from
 * bytes and milliseconds, and ProgressLine draws through a Console, for which RecordingConsole
 * steps in so that the exact characters can be compared. On a console that is no terminal nothing
 * is drawn.
 */
#include "cli/Console.h"
#include "cli/ProgressLine.h"

#include <QLocale>
#include <QTest>

namespace {

// Keeps what would have gone to standard error and output.
class RecordingConsole final : public Console {
public:
    explicit RecordingConsole(bool terminal) : m_terminal(terminal) {}
    bool isTerminal() const override { return m_terminal; }
    // Appended without a line end, so the carriage returns and escape codes can be compared as
    // sent.
    void error(const QString &text) override { err += text; }
    void output(const QString &line) override { out += line + QLatin1Char('\n'); }

    QString err;
    QString out;

private:
    bool m_terminal;
};

} // namespace

class TestProgressLine final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void text_data();
    void text();
    void speedWindow_data();
    void speedWindow();
    void drawnOnATerminalOnly();
};

void TestProgressLine::initTestCase()
{
    // The expected figures use a decimal point; another default locale could print 2,00.
    QLocale::setDefault(QLocale::c());
}

void TestProgressLine::text_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("speed");
    QTest::addColumn<QString>("line");

    // 512 KiB of 2 MiB are 25.0%. A speed of exactly 1024 is still given in bytes.
    QTest::newRow("total known") << qint64(512 * 1024) << qint64(2 * 1024 * 1024) << qint64(1024)
                                 << QStringLiteral(
                                        "2.00 兆字节  已完成: 512.0 千字节(25.0%)  速度: 1024 字节/秒");
    QTest::newRow("total unknown: no percentage, no division")
        << qint64(100) << qint64(0) << qint64(0)
        << QStringLiteral("大小未知  已完成: 100 字节  速度: 0 字节/秒");
}

// The window's size, "已完成:" and "速度:" labels, in their order, as one line.
void TestProgressLine::text()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(qint64, speed);
    QFETCH(QString, line);
    QCOMPARE(progressLineText(done, total, speed), line);
}

void TestProgressLine::speedWindow_data()
{
    QTest::addColumn<QList<qint64>>("steps"); // pairs: bytes of the answer so far, milliseconds
    QTest::addColumn<qint64>("speed");        // after the last step

    QTest::newRow("one second") << QList<qint64>{1000, 1000} << qint64(1000);
    QTest::newRow("half a second") << QList<qint64>{500, 500} << qint64(1000);
    QTest::newRow("no time passed: the bytes themselves") << QList<qint64>{100, 0} << qint64(100);
    // The window starts again at 10 s with 10000 bytes, so the last step counts 20000 bytes over 2
    // s. In the next row 9 s is too early for that: 27000 bytes over 12 s give 2250.
    QTest::newRow("after 10 s the window starts over")
        << QList<qint64>{10000, 10000, 30000, 12000} << qint64(10000);
    QTest::newRow("before 10 s it keeps its start")
        << QList<qint64>{9000, 9000, 27000, 12000} << qint64(2250);
}

// As the window's speed label: bytes since the window began over its seconds.
void TestProgressLine::speedWindow()
{
    QFETCH(QList<qint64>, steps);
    QFETCH(qint64, speed);
    SpeedWindow window;
    window.begin(0);
    qint64 last = -1;
    for (qsizetype i = 0; i + 1 < steps.size(); i += 2)
        last = window.update(steps.at(i), steps.at(i + 1));
    QCOMPARE(last, speed);
}

void TestProgressLine::drawnOnATerminalOnly()
{
    RecordingConsole log(false);
    ProgressLine quiet(log);
    quiet.show(1, 2, 3, true);
    quiet.say(QStringLiteral("异常中断，重新连接……"));
    quiet.finish();
    QCOMPARE(log.err, QString());

    RecordingConsole terminal(true);
    ProgressLine line(terminal);
    line.finish(); // nothing drawn yet: no empty line either
    QCOMPARE(terminal.err, QString());
    line.show(512, 1024, 0);
    // The carriage return goes back to the start of the line, and \x1b[K clears what a longer
    // earlier text would leave behind.
    const QString first = QLatin1Char('\r') + progressLineText(512, 1024, 0) + QStringLiteral("\x1b[K");
    QCOMPARE(terminal.err, first);
    line.show(1024, 1024, 0, true); // the last figures are drawn however soon they come
    // say() replaces the line in place without a line feed; finish() adds the one at the end.
    line.say(QStringLiteral("异常中断，重新连接……"));
    line.finish();
    QCOMPARE(terminal.err, first + QLatin1Char('\r') + progressLineText(1024, 1024, 0)
                               + QStringLiteral("\x1b[K") + QStringLiteral("\r异常中断，重新连接……\x1b[K\n"));
}

QTEST_APPLESS_MAIN(TestProgressLine)
#include "tst_progressline.moc"

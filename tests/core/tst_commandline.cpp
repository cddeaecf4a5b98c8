#include "startup/CommandLine.h"

#include "tavu_config.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTextStream>

Q_DECLARE_METATYPE(CommandLineOutcome)

class TestCommandLine final : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void argumentBytes_data();
    void argumentBytes();
    void downloadOptions_data();
    void downloadOptions();
    void downloadArgumentBytes_data();
    void downloadArgumentBytes();
    void printed_data();
    void printed();
    void programWithoutDisplay_data();
    void programWithoutDisplay();
    void downloadUsageErrors_data();
    void downloadUsageErrors();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the program's name
    QTest::addColumn<CommandLineOutcome>("outcome");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");

    const QString play = QStringLiteral("http://www.tavu.example/play/good");
    const auto run = CommandLineOutcome::Run;
    const auto fail = CommandLineOutcome::Error;
    QTest::newRow("nothing") << QStringList{} << run << QString() << QString();
    QTest::newRow("an address") << QStringList{play} << run << play << QString();
    QTest::newRow("address trimmed") << QStringList{QStringLiteral(" ") + play + QStringLiteral("\n")} << run
                                     << play << QString();
    QTest::newRow("empty address") << QStringList{QString()} << run << QString() << QString();
    QTest::newRow("file address passed on as text")
        << QStringList{QStringLiteral("file:///etc/passwd")} << run << QStringLiteral("file:///etc/passwd")
        << QString();
    QTest::newRow("after --") << QStringList{QStringLiteral("--"), QStringLiteral("-x")} << run
                              << QStringLiteral("-x") << QString();
    QTest::newRow("Qt's own options let through")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--style=fusion"),
                       QStringLiteral("-reverse"), play}
        << run << play << QString();
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << CommandLineOutcome::Help << QString()
                            << QString();
    QTest::newRow("-h before an address")
        << QStringList{QStringLiteral("-h"), play} << CommandLineOutcome::Help << QString() << QString();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << CommandLineOutcome::Version
                               << QString() << QString();
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << CommandLineOutcome::Version << QString()
                        << QString();
    QTest::newRow("unknown long option") << QStringList{QStringLiteral("--fast"), play} << fail << QString()
                                         << QStringLiteral("未知选项 “--fast”");
    QTest::newRow("unknown short option")
        << QStringList{QStringLiteral("-x")} << fail << QString() << QStringLiteral("未知选项 “-x”");
    QTest::newRow("unknown option beside --help")
        << QStringList{QStringLiteral("--help"), QStringLiteral("--fast")} << fail << QString()
        << QStringLiteral("未知选项 “--fast”");
    QTest::newRow("a value for --help")
        << QStringList{QStringLiteral("--help=yes")} << fail << QString() << QStringLiteral("选项的用法不对");
    QTest::newRow("two addresses") << QStringList{play, play} << fail << QString()
                                   << QStringLiteral("只能给出一个地址");
    QTest::newRow("line break inside") << QStringList{play + QStringLiteral("\nhttp://x/")} << fail
                                       << QString() << QStringLiteral("地址中有换行或控制字符");
    QTest::newRow("1 MB address") << QStringList{play + QString(1 << 20, u'x')} << fail << QString()
                                  << QStringLiteral("地址太长");
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLineOutcome, outcome);
    QFETCH(QString, address);
    QFETCH(QString, error);

    const CommandLine command = parseCommandLine(QStringList{QStringLiteral("TavuVDL")} + arguments);
    QCOMPARE(command.outcome, outcome);
    QCOMPARE(command.address, address);
    QCOMPARE(command.error, error);
}

void TestCommandLine::argumentBytes_data()
{
    QTest::addColumn<QByteArray>("argument"); // as main() gets it
    QTest::addColumn<QString>("address");     // empty: refused
    QTest::addColumn<QString>("error");

    const QString notUtf8 = QStringLiteral("地址中有不是UTF-8的字节");
    QTest::newRow("UTF-8 taken") << QByteArray("http://www.tavu.example/play/\xe8\xa7\x86")
                                 << QStringLiteral("http://www.tavu.example/play/视") << QString();
    QTest::newRow("a stray byte") << QByteArray("http://www.tavu.example/play/a\xff"
                                                "b")
                                  << QString() << notUtf8;
    QTest::newRow("Latin-1 text") << QByteArray("http://www.tavu.example/play/caf\xe9") << QString()
                                  << notUtf8;
    QTest::newRow("a sequence cut short at the end")
        << QByteArray("http://www.tavu.example/play/\xe8\xa7") << QString() << notUtf8;
    QTest::newRow("an overlong slash")
        << QByteArray("http://www.tavu.example/play\xc0\xafx") << QString() << notUtf8;
    QTest::newRow("an encoded surrogate")
        << QByteArray("http://www.tavu.example/play/\xed\xa0\x80") << QString() << notUtf8;
    QTest::newRow("a stray byte at the start, where blanks are trimmed")
        << QByteArray("\x80http://www.tavu.example/play/a") << QString() << notUtf8;
}

// Bytes that are not UTF-8 are refused, not taken with U+FFFD in their place and fetched changed.
void TestCommandLine::argumentBytes()
{
    QFETCH(QByteArray, argument);
    QFETCH(QString, address);
    QFETCH(QString, error);

    char program[] = "TavuVDL";
    char *const argv[] = {program, argument.data()};
    const CommandLine command = parseCommandLine(argumentsOf(2, argv));
    QCOMPARE(command.outcome, address.isEmpty() ? CommandLineOutcome::Error : CommandLineOutcome::Run);
    QCOMPARE(command.address, address);
    QCOMPARE(command.error, error);
}

void TestCommandLine::downloadOptions_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the program's name
    QTest::addColumn<CommandLineOutcome>("outcome");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QString>("error");

    const QString a = QStringLiteral("http://www.tavu.example/play/a");
    const QString b = QStringLiteral("http://www.tavu.example/play/b");
    const auto download = CommandLineOutcome::Download;
    const auto fail = CommandLineOutcome::Error;
    const QString none;
    QTest::newRow("-o and one address")
        << QStringList{QStringLiteral("-o"), QStringLiteral("v.flv"), a} << download
        << QStringLiteral("v.flv") << QStringList{a} << false << false << none;
    QTest::newRow("--output=, two addresses in their order, both switches")
        << QStringList{b, QStringLiteral("--output=/tmp/videos"), QStringLiteral("--restart"), a,
                       QStringLiteral("--overwrite")}
        << download << QStringLiteral("/tmp/videos") << QStringList{b, a} << true << true << none;
    QTest::newRow("addresses trimmed")
        << QStringList{QStringLiteral("-o"), QStringLiteral("d"),
                       QStringLiteral(" ") + a + QStringLiteral("\n")}
        << download << QStringLiteral("d") << QStringList{a} << false << false << none;
    QTest::newRow("--help wins") << QStringList{QStringLiteral("-o"), QStringLiteral("d"),
                                                QStringLiteral("--help")}
                                 << CommandLineOutcome::Help << none << QStringList{} << false << false
                                 << none;
    QTest::newRow("-o without an address")
        << QStringList{QStringLiteral("-o"), QStringLiteral("d")} << fail << none << QStringList{} << false
        << false << QStringLiteral("必须输入视频地址");
    QTest::newRow("-o with a blank address")
        << QStringList{QStringLiteral("-o"), QStringLiteral("d"), a, QStringLiteral(" ")} << fail << none
        << QStringList{} << false << false << QStringLiteral("必须输入视频地址");
    QTest::newRow("-o without its path")
        << QStringList{a, QStringLiteral("-o")} << fail << none << QStringList{} << false << false
        << QStringLiteral("选项的用法不对");
    QTest::newRow("-o with an empty path")
        << QStringList{QStringLiteral("-o"), QString(), a} << fail << none << QStringList{} << false << false
        << QStringLiteral("保存位置不能为空");
    QTest::newRow("-o twice") << QStringList{QStringLiteral("-o"), QStringLiteral("x"), QStringLiteral("-o"),
                                             QStringLiteral("y"), a}
                              << fail << none << QStringList{} << false << false
                              << QStringLiteral("只能给出一个保存位置");
    QTest::newRow("--restart without -o")
        << QStringList{QStringLiteral("--restart"), a} << fail << none << QStringList{} << false << false
        << QStringLiteral("--restart 和 --overwrite 只能与 -o 一起使用");
    QTest::newRow("--overwrite without -o")
        << QStringList{QStringLiteral("--overwrite"), a} << fail << none << QStringList{} << false << false
        << QStringLiteral("--restart 和 --overwrite 只能与 -o 一起使用");
    QTest::newRow("second address with a line break")
        << QStringList{QStringLiteral("-o"), QStringLiteral("d"), a, b + QStringLiteral("\nx")} << fail
        << none << QStringList{} << false << false << QStringLiteral("地址中有换行或控制字符");
}

void TestCommandLine::downloadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLineOutcome, outcome);
    QFETCH(QString, output);
    QFETCH(QStringList, addresses);
    QFETCH(bool, restart);
    QFETCH(bool, overwrite);
    QFETCH(QString, error);

    const CommandLine command = parseCommandLine(QStringList{QStringLiteral("TavuVDL")} + arguments);
    QCOMPARE(command.outcome, outcome);
    QCOMPARE(command.error, error);
    QCOMPARE(command.output, output);
    QCOMPARE(command.addresses, addresses);
    QCOMPARE(command.restart, restart);
    QCOMPARE(command.overwrite, overwrite);
}

void TestCommandLine::downloadArgumentBytes_data()
{
    QTest::addColumn<QByteArray>("path"); // as main() gets them
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("error"); // empty: taken

    const QByteArray play("http://www.tavu.example/play/a");
    QTest::newRow("UTF-8 path and address taken") << QByteArray("/tmp/\xe8\xa7\x86") << play << QString();
    QTest::newRow("a path that is not UTF-8")
        << QByteArray("/tmp/caf\xe9") << play << QStringLiteral("保存位置中有不是UTF-8的字节");
    QTest::newRow("an address that is not UTF-8")
        << QByteArray("/tmp") << QByteArray(play + "\xff") << QStringLiteral("地址中有不是UTF-8的字节");
}

// With -o too, bytes that are not UTF-8 are refused rather than saved to or fetched from a
// name changed by U+FFFD.
void TestCommandLine::downloadArgumentBytes()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, address);
    QFETCH(QString, error);

    char program[] = "TavuVDL";
    char option[] = "-o";
    char *const argv[] = {program, option, path.data(), address.data()};
    const CommandLine command = parseCommandLine(argumentsOf(4, argv));
    QCOMPARE(command.error, error);
    QCOMPARE(command.outcome, error.isEmpty() ? CommandLineOutcome::Download : CommandLineOutcome::Error);
    if (error.isEmpty())
        QCOMPARE(command.output, QString::fromUtf8(path));
}

void TestCommandLine::printed_data()
{
    QTest::addColumn<CommandLineOutcome>("outcome");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("help") << CommandLineOutcome::Help << 0 << usageText() << QString();
    QTest::newRow("version") << CommandLineOutcome::Version << 0
                             << QStringLiteral("TavuVDL " TAVU_VERSION "\n") << QString();
    QTest::newRow("error: the line, then the usage")
        << CommandLineOutcome::Error << 2 << QString()
        << (QStringLiteral("TavuVDL: 只能给出一个地址\n") + usageText());
}

void TestCommandLine::printed()
{
    QFETCH(CommandLineOutcome, outcome);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QString outText;
    QString errText;
    QTextStream outStream(&outText);
    QTextStream errStream(&errText);
    const CommandLine command{outcome, {}, QStringLiteral("只能给出一个地址")};
    QCOMPARE(finishCommandLine(command, outStream, errStream), status);
    QCOMPARE(outText, out);
    QCOMPARE(errText, err);
    QVERIFY(usageText().contains(QLatin1String("--help")));
    QVERIFY(usageText().contains(QLatin1String("--version")));
}

void TestCommandLine::programWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("outStart");
    QTest::addColumn<QByteArray>("errStart");

    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0
                            << QByteArray("用法: TavuVDL [选项] [播放页面地址]\n") << QByteArray();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QByteArray("TavuVDL " TAVU_VERSION "\n") << QByteArray();
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--fast")} << 2 << QByteArray()
                                    << QByteArray("TavuVDL: 未知选项 “--fast”\n用法: TavuVDL");
    QTest::newRow("second address") << QStringList{QStringLiteral("http://a/1"), QStringLiteral("http://a/2")}
                                    << 2 << QByteArray() << QByteArray("TavuVDL: 只能给出一个地址\n用法:");
}

// The built program itself, with no display of any kind to open a window on.
void TestCommandLine::programWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, outStart);
    QFETCH(QByteArray, errStart);

    const QString program = QStringLiteral(TAVU_BIN_DIR "/TavuVDL");
    if (!QFile::exists(program))
        QSKIP("the program is not built (TAVU_BUILD_GUI off)");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(outStart.isEmpty() ? out.isEmpty() : out.startsWith(outStart), out.constData());
    QVERIFY2(errStart.isEmpty() ? err.isEmpty() : err.startsWith(errStart), err.constData());
}

void TestCommandLine::downloadUsageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("errStart");

    QTest::newRow("-o without an address") << QStringList{QStringLiteral("-o"), QStringLiteral("/tmp")}
                                           << QByteArray("TavuVDL: 必须输入视频地址\n用法:");
    QTest::newRow("--restart alone") << QStringList{QStringLiteral("--restart"), QStringLiteral("http://a/1")}
                                     << QByteArray(
                                            "TavuVDL: --restart 和 --overwrite 只能与 -o 一起使用\n用法:");
}

// A wrong download command line is told, with the usage, before anything is fetched, with its
// own exit status, and needs no display.
void TestCommandLine::downloadUsageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, errStart);

    const QString program = QStringLiteral(TAVU_BIN_DIR "/TavuVDL");
    if (!QFile::exists(program))
        QSKIP("the program is not built (TAVU_BUILD_GUI off)");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.startsWith(errStart), err.constData());
}

QTEST_APPLESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

#include "startup/CommandLine.h"

#include "tavu_config.h"
#include "text/HandedAddress.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <cstdio>

namespace {

const QString kProgram = QStringLiteral("TavuVDL");

// QGuiApplication's and QApplication's own options; their values are QApplication's business.
void addQtOptions(QCommandLineParser &parser)
{
    const QStringList withValue =
        QStringLiteral("platform platformpluginpath platformtheme plugin qwindowgeometry qwindowtitle "
                       "qwindowicon display session style stylesheet name qmljsdebugger")
            .split(u' ');
    const QStringList flags = QStringLiteral("reverse widgetcount nograb dograb sync").split(u' ');
    for (const QString &name : withValue) {
        QCommandLineOption option(name, QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const QString &name : flags) {
        QCommandLineOption option(name);
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

// As the user wrote it, near enough: the parser keeps the name alone.
QString spelledOption(const QString &name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

CommandLine error(const QString &message)
{
    return {CommandLineOutcome::Error, {}, message};
}

} // namespace

QStringList argumentsOf(int argc, char *const argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(textFromBytes(argv[i]));
    return arguments;
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // "-platform xcb" as Qt spells it; "-hv" is then one unknown option, not two.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOption(help);
    parser.addOption(version);
    addQtOptions(parser);

    if (!parser.parse(arguments.isEmpty() ? QStringList{kProgram} : arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return error(QStringLiteral("未知选项 “%1”").arg(spelledOption(unknown.first())));
        return error(QStringLiteral("选项的用法不对"));
    }
    if (parser.isSet(help))
        return {CommandLineOutcome::Help, {}, {}};
    if (parser.isSet(version))
        return {CommandLineOutcome::Version, {}, {}};

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return error(QStringLiteral("只能给出一个地址"));
    if (positional.isEmpty())
        return {};
    // argumentsOf puts a NUL where the bytes were not UTF-8; an argument cannot hold one itself.
    if (positional.first().contains(QChar(0)))
        return error(QStringLiteral("地址中有不是UTF-8的字节"));
    // A file name or file:// address is passed on as text too: the start action fetches
    // nothing but http and https, so it is never opened as a file.
    const HandedAddress handed = handedAddress(positional.first());
    switch (handed.outcome) {
    case HandedOutcome::Ok:
        return {CommandLineOutcome::Run, handed.address, {}};
    case HandedOutcome::Empty:
        return {};
    case HandedOutcome::TooLong:
        return error(QStringLiteral("地址太长"));
    case HandedOutcome::NotOneLine:
    case HandedOutcome::Several:
    case HandedOutcome::LocalFile:
    case HandedOutcome::NoText:
        break;
    }
    return error(QStringLiteral("地址中有换行或控制字符"));
}

QString usageText()
{
    return QStringLiteral("用法: %1 [选项] [播放页面地址]\n"
                          "从Tavu视频的播放页面保存视频。给出地址时，窗口打开后即开始，如同按了“开始”。\n"
                          "\n"
                          "选项:\n"
                          "  -h, --help     显示本说明并退出\n"
                          "  -v, --version  显示版本并退出\n")
        .arg(kProgram);
}

QString versionText()
{
    return kProgram + QLatin1Char(' ') + QStringLiteral(TAVU_VERSION) + QLatin1Char('\n');
}

int finishCommandLine(const CommandLine &command, QTextStream &out, QTextStream &err)
{
    switch (command.outcome) {
    case CommandLineOutcome::Help:
        out << usageText();
        out.flush();
        return 0;
    case CommandLineOutcome::Version:
        out << versionText();
        out.flush();
        return 0;
    case CommandLineOutcome::Error:
        err << kProgram << ": " << command.error << '\n' << usageText();
        err.flush();
        return 2;
    case CommandLineOutcome::Run:
        break;
    }
    return 0;
}

int finishCommandLine(const CommandLine &command)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    return finishCommandLine(command, out, err);
}

/*
 * Turns main()'s arguments into one CommandLine value and, where the program is to end at once,
 * into printed text and an exit status. argumentsOf makes the text, parseCommandLine checks it in
 * a fixed order (parse errors, help, version, download options, then a single address) and
 * finishCommandLine prints. Errors travel as a CommandLine with the Error outcome, so parsing
 * itself prints nothing. A NUL left by textFromBytes has to be looked for before handedAddress
 * runs, because that trims codes up to 32 from both ends and would drop the mark.
 */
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
    // These must be declared as taking a value. Otherwise the "xcb" of "-platform xcb" would count
    // as a positional argument and be taken for an address.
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
    // One letter gets one dash and anything longer gets two, so "x" is shown as "-x", and "foo" as
    // "--foo" even when it was typed "-foo".
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

CommandLine error(const QString &message)
{
    return {CommandLineOutcome::Error, {}, message};
}

// Why an address given on the command line is not taken.
QString refusedAddress(HandedOutcome outcome)
{
    // Callers deal with Ok and Empty first, and handedAddress returns nothing else but TooLong and
    // NotOneLine, so the last line stands for NotOneLine alone.
    if (outcome == HandedOutcome::TooLong)
        return QStringLiteral("地址太长");
    return QStringLiteral("地址中有换行或控制字符");
}

// The options that make the program download without a window.
struct DownloadOptions {
    // The same option objects are registered with the parser and later asked about, so the names
    // are written in one place.
    QCommandLineOption output{QStringList{QStringLiteral("o"), QStringLiteral("output")}, QString(),
                              QStringLiteral("path")};
    QCommandLineOption restart{QStringLiteral("restart")};
    QCommandLineOption overwrite{QStringLiteral("overwrite")};

    void addTo(QCommandLineParser &parser) const { parser.addOptions({output, restart, overwrite}); }
    bool anySet(const QCommandLineParser &parser) const
    {
        return parser.isSet(output) || parser.isSet(restart) || parser.isSet(overwrite);
    }
};

CommandLine downloadCommand(const QCommandLineParser &parser, const DownloadOptions &options)
{
    // The caller comes here when at least one of the three options is set; without -o that can
    // only be --restart or --overwrite.
    if (!parser.isSet(options.output))
        return error(QStringLiteral("--restart 和 --overwrite 只能与 -o 一起使用"));
    CommandLine command{CommandLineOutcome::Download, {}, {}};
    // values() returns what each -o gave, so "-o a -o b" yields two entries and is refused;
    // value() would quietly take the last.
    const QStringList outputs = parser.values(options.output);
    if (outputs.size() > 1)
        return error(QStringLiteral("只能给出一个保存位置"));
    command.output = outputs.first();
    if (command.output.isEmpty())
        return error(QStringLiteral("保存位置不能为空"));
    // A path whose bytes are not UTF-8 would be saved under another name than the one given.
    if (command.output.contains(QChar(0)))
        return error(QStringLiteral("保存位置中有不是UTF-8的字节"));
    command.restart = parser.isSet(options.restart);
    command.overwrite = parser.isSet(options.overwrite);
    // The first bad address refuses the whole command line, so a list is either taken complete and
    // in its order or not at all.
    for (const QString &text : parser.positionalArguments()) {
        if (text.contains(QChar(0)))
            return error(QStringLiteral("地址中有不是UTF-8的字节"));
        const HandedAddress handed = handedAddress(text);
        if (handed.outcome == HandedOutcome::Empty)
            return error(QStringLiteral("必须输入视频地址"));
        if (handed.outcome != HandedOutcome::Ok)
            return error(refusedAddress(handed.outcome));
        command.addresses.append(handed.address);
    }
    if (command.addresses.isEmpty())
        return error(QStringLiteral("必须输入视频地址"));
    return command;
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
    const DownloadOptions download;
    download.addTo(parser);

    // QCommandLineParser skips the first entry as the program's name and wants at least that one,
    // so an empty list is replaced by the name alone.
    if (!parser.parse(arguments.isEmpty() ? QStringList{kProgram} : arguments)) {
        // Parsing can also fail without an unknown option, for instance when "-o" comes last and
        // has no value; the list is then empty and the general message is used.
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return error(QStringLiteral("未知选项 “%1”").arg(spelledOption(unknown.first())));
        return error(QStringLiteral("选项的用法不对"));
    }
    // Help wins over version and both win over -o, but an unknown option has already ended in an
    // error above.
    if (parser.isSet(help))
        return {CommandLineOutcome::Help, {}, {}};
    if (parser.isSet(version))
        return {CommandLineOutcome::Version, {}, {}};
    if (download.anySet(parser))
        return downloadCommand(parser, download);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return error(QStringLiteral("只能给出一个地址"));
    // A default CommandLine means Run with an empty address: the window opens and nothing is
    // started.
    if (positional.isEmpty())
        return {};
    // argumentsOf puts a NUL where the bytes were not UTF-8; an argument cannot hold one itself.
    if (positional.first().contains(QChar(0)))
        return error(QStringLiteral("地址中有不是UTF-8的字节"));
    // A file name or file:// address is passed on as text too: the start action fetches
    // nothing but http and https, so it is never opened as a file.
    const HandedAddress handed = handedAddress(positional.first());
    // A blank argument counts as no address here, whereas downloadCommand refuses it.
    if (handed.outcome == HandedOutcome::Empty)
        return {};
    if (handed.outcome != HandedOutcome::Ok)
        return error(refusedAddress(handed.outcome));
    return {CommandLineOutcome::Run, handed.address, {}};
}

QString usageText()
{
    // arg() replaces every %1 in the text, so a single call fills in both usage lines.
    return QStringLiteral("用法: %1 [选项] [播放页面地址]\n"
                          "      %1 -o 路径 [--restart] [--overwrite] 播放页面地址...\n"
                          "从Tavu视频的播放页面保存视频。给出地址时，窗口打开后即开始，如同按了“开始”。\n"
                          "给出 -o 时不打开窗口（不需要显示器），在终端中依次下载各个地址。\n"
                          "\n"
                          "选项:\n"
                          "  -h, --help         显示本说明并退出\n"
                          "  -v, --version      显示版本并退出\n"
                          "  -o, --output 路径  保存到此文件；或保存到此已有文件夹中，\n"
                          "                     文件名如同保存对话框所提议的（多个地址时必须是文件夹）\n"
                          "  --restart          重新下载此视频未完成的下载文件（默认从中断处继续）\n"
                          "  --overwrite        替换已有的其他文件（默认拒绝）\n"
                          "\n"
                          "-o 的退出码: 0 全部完成；1 有视频下载失败；2 用法错误；\n"
                          "             3 下载完成但视频已损坏或不是视频；130 被 Ctrl+C 或 SIGTERM 中断\n")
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
    // These two print nothing here, and their 0 says nothing about how a download went. Without a
    // default label a compiler can point out an outcome added later.
    case CommandLineOutcome::Run:
    case CommandLineOutcome::Download:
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

/*
 * Drives and queries X windows by running one xdotool process per call and waiting for it to end.
 * The window, focus and input helpers all go through xdotool(), which turns every outcome into a
 * Result. The input helpers take no window, so focus() has to succeed before key() or type() for
 * the input to reach the intended one.
 */
#include "Desktop.h"

#include <QProcess>
#include <QStandardPaths>

namespace Desktop {

QString unavailableReason()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("no X display (DISPLAY is not set); run the tests under xvfb-run");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return QStringLiteral("xdotool is not installed (scripts/setup installs it)");
    return {};
}

// Each wait gets the full timeoutMs, so a call can block for longer than that. If the program
// cannot be started, the result keeps exitCode -1 and an empty err.
Result xdotool(const QStringList &args, int timeoutMs)
{
    Result result;
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(timeoutMs))
        return result;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        result.err = "xdotool timed out: " + args.join(QLatin1Char(' ')).toUtf8();
        return result;
    }
    // A crashed process has no meaningful exit code, so it is reported as -1 and cannot pass for
    // success.
    result.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    return result;
}

// The exit code is not looked at: a failed or timed-out search gives an empty list, just like a
// search without matches.
QList<qulonglong> windows(qint64 pid, const QString &titlePattern)
{
    // --all: the process and the title must both match (xdotool's default is either).
    const Result r = xdotool({QStringLiteral("search"), QStringLiteral("--all"),
                              QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid),
                              QStringLiteral("--name"), titlePattern});
    QList<qulonglong> ids;
    // Output "12\n34\n" splits into "12", "34" and an empty piece; the empty piece fails to parse
    // and is skipped, leaving two ids.
    for (const QByteArray &line : r.out.split('\n')) {
        bool ok = false;
        const qulonglong id = line.trimmed().toULongLong(&ok);
        if (ok)
            ids.append(id);
    }
    return ids;
}

QString windowTitle(qulonglong window)
{
    const Result r = xdotool({QStringLiteral("getwindowname"), QString::number(window)});
    return QString::fromUtf8(r.out).trimmed();
}

bool focus(qulonglong window)
{
    // --sync: back only once the server reports the window as the focus, so that no key typed
    // next can go to the window that had it before.
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)})
               .exitCode
           == 0;
}

bool key(const QStringList &keys)
{
    return xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60")} + keys)
               .exitCode
           == 0;
}

bool type(const QString &text)
{
    // The "--" ends option parsing, so text that starts with a dash is typed and not read as an
    // option.
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("25"),
                    QStringLiteral("--"), text})
               .exitCode
           == 0;
}

} // namespace Desktop

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The X desktop as a user meets it, driven from outside the program with xdotool: keys and
// text go to whatever window has the input focus, as if typed on the keyboard.
namespace Desktop {

// Empty when xdotool and a display are at hand; otherwise why not.
QString unavailableReason();

// Mapped windows of a process whose title matches the regular expression.
QList<qulonglong> windows(qint64 pid, const QString &titlePattern);
QString windowTitle(qulonglong window);

bool focus(qulonglong window);     // gives the window the input focus; false if it does not get it
bool key(const QStringList &keys); // e.g. {"Return"}, {"ctrl+a"}
bool type(const QString &text);    // types text character by character

// Runs xdotool with args; the exit code and stdout. A hung xdotool is killed after timeoutMs.
struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
Result xdotool(const QStringList &args, int timeoutMs = 20000);

} // namespace Desktop

#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

enum class CommandLineOutcome {
    Run,     // open the window, with address when one was given
    Help,    // print the usage, exit 0
    Version, // print the version, exit 0
    Error,   // print error and the usage on standard error, exit 2
    // -o PATH: download the addresses without a window
    Download,
};

struct CommandLine {
    CommandLineOutcome outcome = CommandLineOutcome::Run;
    QString address; // Run: the play-page address given, or empty
    QString error;   // Error: one line, without the program's name
    // Download: where to (a file for one address, or an existing folder), the addresses in
    // their order, and what may happen to a file that is already there.
    QString output{};
    QStringList addresses{};
    bool restart = false;   // an unfinished download of the same video is started again
    bool overwrite = false; // any other existing file is replaced
};

// main()'s arguments as text.
QStringList argumentsOf(int argc, char *const argv[]);

// arguments as main() has them, the program first. Qt's own options (-platform, -style, ...)
// are let through for QApplication, which takes them out itself. Works without a display.
CommandLine parseCommandLine(const QStringList &arguments);

QString usageText();
QString versionText();

// For every outcome but Run: prints what it asks for and returns the exit status.
int finishCommandLine(const CommandLine &command, QTextStream &out, QTextStream &err);
// The same on standard output and standard error.
int finishCommandLine(const CommandLine &command);

#pragma once

#include <QString>
#include <QStringList>

// The command line's download runs in a program of its own that links no GUI library: the
// window's program hands its command line over to it (exec, same process), so that a download
// over ssh maps neither the widgets nor the libraries a display needs.
//
// The window's program is named to it: its place decides which settings file counts, as for
// the window (SettingsPlace.h).

// The file of the running program, its links resolved; empty if unknown.
QString runningProgramFile();

// The download program beside programFile (a build), else the installed one; empty if neither.
QString downloadProgramFor(const QString &programFile);

// Replaces this process with the download program for the window program's own arguments
// (main()'s, its name first), passed on byte for byte. Returns only when that fails.
void execDownloadProgram(const QString &downloadProgram, const QString &programFile, int argc,
                         char *const argv[]);

// The download program's arguments back as the window program's, and the program it was
// handed over from; nothing when they are not in that form.
struct HandedOver {
    bool ok = false;
    QString programFile;
    QStringList arguments; // the window program's, its name first
};
HandedOver handedOverArguments(const QStringList &arguments);

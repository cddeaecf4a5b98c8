#pragma once

#include "cli/StopSignals.h"
#include "net/HttpClient.h"
#include "startup/CommandLine.h"
#include "startup/ExitStatus.h"

#include <QString>

class Console;
class IniFile;
class ConsoleView;
class VideoDownload;
struct DownloadResult;
struct PageInfo;

// A Download command line run to its end in this process: the application (Qt Core alone),
// the settings file of programFile's place, and each address in turn. Returns the exit status.
int runCommandLineDownload(int &argc, char **argv, const CommandLine &command, const QString &programFile);

// Saves the command line's videos one after the other as the window would save each: the same
// settings (proxy), page analysis, request profile, download and record, and the same texts.
// Messages go to the console's standard error, each saved file's path to its standard output.
class CommandLineDownload final {
public:
    CommandLineDownload(CommandLine command, const IniFile &settings, Console &console);

    ExitStatus run();

private:
    ExitStatus saveVideo(const QString &address);
    QString targetPath(const QString &title) const;
    ExitStatus download(const PageInfo &page, const QString &address, const QString &path);
    DownloadResult runDownload(VideoDownload &download, ConsoleView &view, const QString &shownPath);
    ExitStatus reportEnd(const DownloadResult &result, const ConsoleView &view, const QString &path);
    ExitStatus reportComplete(const DownloadResult &result, const QString &path);
    QString openFailure(const DownloadResult &result, const QString &shownPath) const;
    void fail(const QString &message);
    void stop();

    CommandLine m_command;
    Console &m_console;
    HttpClient m_http;
    StopSignals m_signals;
    VideoDownload *m_running = nullptr;
    bool m_stopped = false;
};

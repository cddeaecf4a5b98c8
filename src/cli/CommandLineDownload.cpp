#include "cli/CommandLineDownload.h"

#include "cli/Console.h"
#include "cli/ConsoleView.h"
#include "download/DownloadMessages.h"
#include "download/FormatSize.h"
#include "download/HeldAmount.h"
#include "download/OutputMessages.h"
#include "download/ProgressMath.h"
#include "download/SavedVideoNotice.h"
#include "download/VideoDownload.h"
#include "page/PlayPageFetch.h"
#include "settings/IniFile.h"
#include "settings/ProxySettings.h"
#include "settings/SettingsPlace.h"
#include "settings/UserConfigFolder.h"
#include "tavu_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <utility>

namespace {

const QString kProgram = QStringLiteral("TavuVDL");

// Connect time limit of the window's client, for the same requests.
constexpr int kConnectTimeoutMs = 120000;

// Interrupted outranks failed, failed outranks damaged, and any of them outranks complete.
ExitStatus worse(ExitStatus a, ExitStatus b)
{
    const auto rank = [](ExitStatus s) {
        switch (s) {
        case ExitStatus::Interrupted:
            return 4;
        case ExitStatus::Usage:
            return 3;
        case ExitStatus::Failed:
            return 2;
        case ExitStatus::Damaged:
            return 1;
        case ExitStatus::Complete:
            break;
        }
        return 0;
    };
    return rank(a) >= rank(b) ? a : b;
}

} // namespace

int runCommandLineDownload(int &argc, char **argv, const CommandLine &command, const QString &programFile)
{
    // A reader of standard output that has gone (| head) must not end a download half-way.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVU_VERSION));
    // The window program's place decides, as for its window, even when this is its helper.
    const IniFile settings = openSettings(
        settingsPlace(programFile, QStringLiteral(TAVU_INSTALL_BINDIR), userConfigFolder()));
    StandardConsole console;
    CommandLineDownload download(command, settings, console);
    return int(download.run());
}

CommandLineDownload::CommandLineDownload(CommandLine command, const IniFile &settings, Console &console)
    : m_command(std::move(command)), m_console(console)
{
    m_http.setConnectTimeout(kConnectTimeoutMs);
    ApplyProxySettings(settings, m_http);
    m_signals.onStop = [this] { stop(); };
}

ExitStatus CommandLineDownload::run()
{
    if (m_command.addresses.size() > 1 && !QFileInfo(m_command.output).isDir()) {
        fail(QStringLiteral("给出多个地址时，-o 必须是一个已有的文件夹"));
        return ExitStatus::Usage;
    }
    ExitStatus status = ExitStatus::Complete;
    for (const QString &address : std::as_const(m_command.addresses)) {
        status = worse(status, saveVideo(address));
        if (m_stopped)
            return ExitStatus::Interrupted;
    }
    return status;
}

// The start action's steps for one address: the page, the file's name, the download.
ExitStatus CommandLineDownload::saveVideo(const QString &address)
{
    // Each page is asked for as the window's start action asks for it.
    m_http.OnWorkBegin = nullptr;
    m_http.OnWork = nullptr;
    m_http.clearCustomHeaders();
    const PlayPage page = fetchPlayPage(m_http, address, QStringLiteral(TAVU_VIDEO_SERVER_HOST));
    if (m_stopped) {
        m_console.error(QStringLiteral("已中断，没有下载。\n"));
        return ExitStatus::Interrupted;
    }
    if (page.outcome != PlayPageOutcome::Ok) {
        fail(address + QStringLiteral("：") + playPageMessage(page.outcome));
        return ExitStatus::Failed;
    }
    return download(page.info, address, targetPath(page.info.title));
}

// PATH itself, or in an existing folder the name the save dialog would propose.
QString CommandLineDownload::targetPath(const QString &title) const
{
    if (!QFileInfo(m_command.output).isDir())
        return m_command.output;
    QString folder = m_command.output;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + proposedFileName(title);
}

ExitStatus CommandLineDownload::download(const PageInfo &page, const QString &address, const QString &path)
{
    DownloadRequest request;
    request.path = path;
    request.pageAddress = address;
    request.videoUrl = page.flvUrl;
    // An empty file has nothing to lose; anything else needs --overwrite.
    request.otherContent = m_command.overwrite ? OtherContent::Replace : OtherContent::KeepIfNotEmpty;
    const QString shownPath = QDir::toNativeSeparators(path);
    VideoDownload download(m_http, request);
    ConsoleView view(m_console, shownPath);
    const DownloadResult result = runDownload(download, view, shownPath);
    view.finish();
    return reportEnd(result, view, path);
}

// Runs the download; this video's unfinished download is continued, or with --restart replaced.
DownloadResult CommandLineDownload::runDownload(VideoDownload &download, ConsoleView &view,
                                                const QString &shownPath)
{
    m_running = &download;
    DownloadResult result = download.run(view);
    if (result.outcome == DownloadOutcome::NeedsAnswer && !m_stopped) {
        m_console.error(QStringLiteral("文件 ") + shownPath + QStringLiteral(" 是此视频未完成的下载，")
                        + heldAmountText(result.held, result.total)
                        + (m_command.restart ? QStringLiteral("按 --restart 重新下载，替换该文件。\n")
                                             : QStringLiteral("从中断处继续下载。\n")));
        result = download.run(view, m_command.restart ? HeldAnswer::Restart : HeldAnswer::Continue);
    }
    m_running = nullptr;
    return result;
}

ExitStatus CommandLineDownload::reportEnd(const DownloadResult &result, const ConsoleView &view,
                                          const QString &path)
{
    const QString shownPath = QDir::toNativeSeparators(path);
    switch (result.outcome) {
    case DownloadOutcome::NeedsAnswer: // only when stopped before the answer
    case DownloadOutcome::Stopped:
        m_console.error(QStringLiteral("下载已中断。文件 ") + shownPath + QStringLiteral(" 中已有 ")
                        + FormatSize(result.fileSize > 0 ? result.fileSize : view.done())
                        + QStringLiteral("；再次运行同一命令即可从中断处继续下载。\n"));
        return ExitStatus::Interrupted;
    case DownloadOutcome::Refused:
        fail(QStringLiteral("文件 ") + shownPath
             + QStringLiteral(" 已存在，而且不是此视频未完成的下载。要替换它，请加上 --overwrite。"));
        return ExitStatus::Failed;
    case DownloadOutcome::Cancelled:
    case DownloadOutcome::OpenFailed:
    case DownloadOutcome::FileChanged:
        fail(openFailure(result, shownPath));
        return ExitStatus::Failed;
    case DownloadOutcome::Complete:
        return reportComplete(result, path);
    case DownloadOutcome::HttpError:
    case DownloadOutcome::NotReached:
    case DownloadOutcome::SourceChanged:
    case DownloadOutcome::Empty:
    case DownloadOutcome::NoProgress:
    case DownloadOutcome::FileGone:
        break;
    }
    fail(QStringLiteral("下载文件 ") + shownPath
         + downloadFailure(result, TransferOptions().passesWithoutGrowth));
    return ExitStatus::Failed;
}

// A complete file is saved, damaged or not: its path goes to standard output either way.
ExitStatus CommandLineDownload::reportComplete(const DownloadResult &result, const QString &path)
{
    const QString shownPath = QDir::toNativeSeparators(path);
    ExitStatus status = ExitStatus::Complete;
    if (result.damaged()) {
        fail(savedVideoNotice(result.flv, shownPath, result.fileSize));
        status = ExitStatus::Damaged;
    } else {
        m_console.error(QStringLiteral("下载完成 ") + shownPath + QStringLiteral("  已完成: ")
                        + ProgressMath::completedText(result.fileSize, result.total) + QLatin1Char('\n'));
    }
    m_console.output(shownPath);
    return status;
}

QString CommandLineDownload::openFailure(const DownloadResult &result, const QString &shownPath) const
{
    if (result.outcome == DownloadOutcome::OpenFailed)
        return outputOpenMessage(result.open, shownPath);
    if (result.outcome == DownloadOutcome::FileChanged)
        return changedWhileAskedMessage(shownPath);
    return QStringLiteral("创建文件 ") + shownPath + QStringLiteral(" 失败");
}

void CommandLineDownload::fail(const QString &message)
{
    m_console.error(kProgram + QStringLiteral(": ") + message + QLatin1Char('\n'));
}

// From the event loop, which the page fetch and the transfer keep turning.
void CommandLineDownload::stop()
{
    m_stopped = true;
    if (m_running)
        m_running->stop();
    else
        m_http.Disconnect();
}

/*
 * Turns the way a download failed into the text that tells the user, filling in the HTTP status,
 * the pass count or the path where the message has one.
 */
#include "download/DownloadMessages.h"

QString downloadFailure(const DownloadResult &result, int passesWithoutGrowth)
{
    switch (result.outcome) {
    case DownloadOutcome::HttpError:
        // Status 404 gives " 失败 #404".
        return QStringLiteral(" 失败 #") + QString::number(result.status);
    case DownloadOutcome::NotReached:
        // Nothing could be fetched at all: say so instead of posing as a finished download.
        return QStringLiteral(" 失败");
    case DownloadOutcome::SourceChanged:
        return QStringLiteral(" 失败：服务器上的文件已经改变，已下载的部分与它不再相符，请重新开始下载。");
    case DownloadOutcome::Empty:
        return QStringLiteral(" 失败：服务器发来的文件是空的（0 字节），其中没有视频。");
    case DownloadOutcome::NoProgress:
        return QStringLiteral(" 失败：连续 %1 次请求都没有使文件增长，下载已停止。").arg(passesWithoutGrowth);
    case DownloadOutcome::FileGone:
        return QStringLiteral(" 失败：文件已被移动、删除或替换。");
    // Every outcome without a case ends here with an empty string, so a new kind of failure needs
    // its own case to be reported.
    default:
        return {};
    }
}

QString changedWhileAskedMessage(const QString &shownPath)
{
    return QStringLiteral("下载文件 ") + shownPath
           + QStringLiteral(" 失败：询问期间文件已被改动、移动、删除或替换，没有下载，文件保持原样。");
}

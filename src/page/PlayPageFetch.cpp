/*
 * Fetches a page into memory, has analysePage read it, and folds transfer and analysis results
 * into one outcome that playPageMessage can put into words.
 */
#include "page/PlayPageFetch.h"

#include "net/HttpClient.h"

#include <QBuffer>

PlayPage fetchPlayPage(HttpClient &http, const QString &address, const QString &serverHostTemplate)
{
    QByteArray body;
    QBuffer buffer(&body);
    buffer.open(QIODevice::WriteOnly);
    const GetResult result = http.Get(address, buffer);
    // This case is split off before the general failure test, since ok() is false for it too and
    // callers could no longer tell a deliberate break-off from an error.
    if (result.outcome == GetOutcome::Disconnected)
        return {PlayPageOutcome::Disconnected, {}};
    if (!result.ok())
        return {PlayPageOutcome::FetchFailed, {}};

    // Only the outcome has been tested: a body marked cutShort is analysed as well, and the
    // patterns decide whether enough of it arrived.
    PlayPage page{PlayPageOutcome::Ok, analysePage(body, serverHostTemplate)};
    switch (page.info.outcome) {
    case PageOutcome::Ok:
        break;
    case PageOutcome::NoTitle:
        page.outcome = PlayPageOutcome::NoTitle;
        break;
    case PageOutcome::NoStorage:
        page.outcome = PlayPageOutcome::NoStorage;
        break;
    }
    return page;
}

QString playPageMessage(PlayPageOutcome outcome)
{
    switch (outcome) {
    case PlayPageOutcome::FetchFailed:
    case PlayPageOutcome::Disconnected: // only ever asked for by a caller that did not break it off
        return QStringLiteral("获取页面信息失败");
    case PlayPageOutcome::NoTitle:
        return QStringLiteral("地址不是Tavu视频展示页#1");
    case PlayPageOutcome::NoStorage:
        return QStringLiteral("地址不是Tavu视频展示页#2");
    case PlayPageOutcome::Ok:
        break;
    }
    return {};
}

QString proposedFileName(const QString &title)
{
    return safeFileName(title) + QStringLiteral(".flv");
}

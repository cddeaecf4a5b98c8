/*
 * Turns the verdict on a finished download into the user's message: the switch settles every
 * verdict but Broken, whose text then depends on how many leading bytes are whole.
 */
#include "download/SavedVideoNotice.h"

#include "download/FormatSize.h"

#include <QtGlobal>

QString savedVideoNotice(const FlvCheck &check, const QString &shownPath, qint64 fileSize)
{
    switch (check.verdict) {
    case FlvVerdict::Verified:
    case FlvVerdict::NotFlv:
        return {};
    case FlvVerdict::WebPage:
        return QStringLiteral("下载的文件 ") + shownPath
               + QStringLiteral(" 不是视频：服务器发来的是一个网页，而不是视频。视频地址可能已经过期，"
                                "请重新打开视频页面后再下载。");
    case FlvVerdict::Broken:
        break;
    }
    // Tested before the share is worked out, so the last message names at least one whole byte.
    if (check.wholeUpTo <= 0)
        return QStringLiteral("文件 ") + shownPath
               + QStringLiteral(
                   " 中的视频没有任何完整的部分：服务器上的文件不完整或已损坏，视频可能无法播放。");
    // With 99,990 of 100,000 bytes whole the share is 99.99, which one decimal would round to
    // 100.0; the cap makes it 99.9.
    double share = fileSize > 0 ? double(check.wholeUpTo) / double(fileSize) * 100.0 : 0.0;
    // A part that is not whole must not read as 100.0%.
    if (check.wholeUpTo < fileSize)
        share = qMin(share, 99.9);
    return QStringLiteral("文件 ") + shownPath + QStringLiteral(" 中的视频只有前 ")
           + FormatSize(check.wholeUpTo) + QLatin1Char('(') + formatFixedHalfAway(share, 1)
           + QStringLiteral("%) 是完整的：服务器上的文件不完整或已损坏，视频可能会在那里停止播放。");
}

#pragma once

#include "download/VideoDownload.h"

#include <QString>

// What follows "下载文件 <path>" when a download ended without the video: " 失败 ..." in the
// words of its outcome; empty for a complete or stopped download. passesWithoutGrowth is the
// count that ends a download as NoProgress.
QString downloadFailure(const DownloadResult &result, int passesWithoutGrowth);

// The answer to the question to continue found another file at the path, or the same file
// with another size: nothing was done.
QString changedWhileAskedMessage(const QString &shownPath);

#pragma once

#include "download/FlvWalker.h"

#include <QString>

// What the window tells the user about a completed download once the walk of its FLV
// structure has judged it; empty when there is nothing to tell (a verified video, or content
// the walk gives no verdict on). shownPath is the file's path as the window shows it.
QString savedVideoNotice(const FlvCheck &check, const QString &shownPath, qint64 fileSize);

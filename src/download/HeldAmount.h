#pragma once

#include <QString>

// What an unfinished download's file holds, as the question to continue says it:
// "已下载 X，共 Y。", or "已下载 X，总大小未知。" when the total is not known (0).
QString heldAmountText(qint64 held, qint64 total);

#pragma once

#include <QString>

// The program's name as the user sees it: window caption, message boxes, taskbar.
inline const QString kAppTitle = QStringLiteral("Tavu视频下载器");

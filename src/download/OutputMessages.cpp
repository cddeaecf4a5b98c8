/*
 * Builds one failure line from a fixed opening, the path and, where the outcome names a cause, a
 * reason after a colon.
 */
#include "download/OutputMessages.h"

QString outputOpenMessage(OutputOpen outcome, const QString &shownPath)
{
    QString why;
    switch (outcome) {
    // No reason is added here: Failed covers several causes that the outcome does not tell apart,
    // so the message ends after 失败.
    case OutputOpen::Opened:
    case OutputOpen::Failed:
        break;
    case OutputOpen::Locked:
        why = QStringLiteral("另一个下载窗口正在写入这个文件。");
        break;
    case OutputOpen::Fifo:
        why = QStringLiteral("它是一个命名管道，不是普通文件。");
        break;
    case OutputOpen::Socket:
        why = QStringLiteral("它是一个套接字，不是普通文件。");
        break;
    case OutputOpen::Device:
        why = QStringLiteral("它是一个设备，不是普通文件。");
        break;
    case OutputOpen::Folder:
        why = QStringLiteral("它是一个文件夹，不是普通文件。");
        break;
    case OutputOpen::Special:
        why = QStringLiteral("它不是普通文件。");
        break;
    }
    QString message = QStringLiteral("创建文件 ") + shownPath + QStringLiteral(" 失败");
    if (!why.isEmpty())
        message += QStringLiteral("：") + why;
    return message;
}

/*
 * Puts the held bytes into a sentence; a total of 0 or less counts as unknown.
 */
#include "download/HeldAmount.h"

#include "download/FormatSize.h"

QString heldAmountText(qint64 held, qint64 total)
{
    return total > 0 ? QStringLiteral("已下载 %1，共 %2。").arg(FormatSize(held), FormatSize(total))
                     : QStringLiteral("已下载 %1，总大小未知。").arg(FormatSize(held));
}

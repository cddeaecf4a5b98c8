/*
 * Joins its arguments into HTML without escaping, so that broken pieces reach the parser
 * unchanged; playPageOf() puts the title block before the selector and has htmlPage() wrap both.
 */
#include "PlayPage.h"

QByteArray playPageTitle(const QByteArray &titleLine, const QByteArray &label)
{
    return "<h2><!--  --><b>" + label + "</b>\n" + titleLine + "\n</h2>\n";
}

QByteArray playPageSelector(const QByteArray &thumbAddress, const QByteArray &options)
{
    return "<select onchange=\"changeThumbnail('" + thumbAddress + "')\">" + options + "</select>\n";
}

QByteArray htmlPage(const QByteArray &body, const QByteArray &head)
{
    // An empty head drops the whole element instead of leaving an empty one.
    const QByteArray headBlock = head.isEmpty() ? QByteArray() : "<head>" + head + "</head>";
    return "<html>" + headBlock + "<body>\n" + body + "</body></html>\n";
}

QByteArray playPageOf(const QByteArray &titleLine, const QByteArray &thumbAddress, const QByteArray &label)
{
    return htmlPage(playPageTitle(titleLine, label) + playPageSelector(thumbAddress));
}

/*
 * Decides whether a text is nothing but an address on the page host, working on the address that
 * handedAddress extracts, and hands out that same extracted form when it is.
 */
#include "page/PlayPageAddress.h"

#include "text/HandedAddress.h"

#include <QUrl>

namespace {

// QUrl forgets an empty user name ("http://@host/"); the text still names one.
bool writesUser(const QString &address)
{
    const qsizetype start = address.indexOf(QLatin1String("://"));
    if (start < 0)
        return false;
    const QStringView rest = QStringView(address).sliced(start + 3);
    qsizetype end = 0;
    // The authority ends at the first "/", "?" or "#", so an "@" further on, as in the path
    // "/a@b", is not taken for a user name.
    while (end < rest.size() && !QStringView(u"/?#").contains(rest.at(end)))
        ++end;
    return rest.first(end).contains(u'@');
}

} // namespace

bool isPlayPageAddress(QStringView text, const QString &pageHost)
{
    const HandedAddress handed = handedAddress(text);
    if (handed.outcome != HandedOutcome::Ok)
        return false;
    const QUrl url(handed.address, QUrl::StrictMode);
    // A port of -1 means none was written; an explicit one is refused.
    if (!url.isValid() || url.port() != -1 || !url.userInfo().isEmpty() || writesUser(handed.address))
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return url.host().compare(pageHost, Qt::CaseInsensitive) == 0;
}

QString playPageOffer(QStringView text, const QString &pageHost)
{
    return isPlayPageAddress(text, pageHost) ? handedAddress(text).address : QString();
}

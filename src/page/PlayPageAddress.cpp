#include "page/PlayPageAddress.h"

#include "text/HandedAddress.h"

#include <QUrl>

bool isPlayPageAddress(QStringView text, const QString &pageHost)
{
    const HandedAddress handed = handedAddress(text);
    if (handed.outcome != HandedOutcome::Ok)
        return false;
    const QUrl url(handed.address, QUrl::StrictMode);
    if (!url.isValid() || url.port() != -1 || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    if (url.host().compare(pageHost, Qt::CaseInsensitive) != 0)
        return false;
    const QString path = url.path();
    for (const QLatin1String folder : {QLatin1String("/v/"), QLatin1String("/play/")}) {
        if (path.startsWith(folder)) {
            const QStringView page = QStringView(path).sliced(folder.size());
            return !page.isEmpty() && !page.contains(QLatin1Char('/'));
        }
    }
    return false;
}

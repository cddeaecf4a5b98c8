#pragma once

#include <QString>
#include <QStringView>

// Whether text is, all by itself, an address that may be one of the site's play pages: http or
// https, the site's page host (pageHost; any letter case, no port of its own, no user name), any
// path. What a play page's address looks like is not fixed: only the page analysis, once the page
// is fetched, tells. This is the rule for text the user did not put into the window, such as the
// clipboard at start. Blanks at either end are allowed, nothing else around it.
bool isPlayPageAddress(QStringView text, const QString &pageHost);

// The address text offers as it would go into the address box (trimmed); empty when it is no
// such address.
QString playPageOffer(QStringView text, const QString &pageHost);

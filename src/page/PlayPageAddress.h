#pragma once

#include <QString>
#include <QStringView>

// Whether text is, all by itself, the address of one of the site's play pages: http or https,
// the site's page host (pageHost; any letter case, no port of its own, no user name), and a
// path of one page under "/v/" or "/play/". A page is only known to be a play page once it is
// fetched; this is the narrower rule for text the user did not put into the window, such as
// the clipboard at start. Blanks at either end are allowed, nothing else around it.
bool isPlayPageAddress(QStringView text, const QString &pageHost);

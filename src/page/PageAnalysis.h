#pragma once

#include <QByteArray>
#include <QString>

enum class PageOutcome {
    Ok,
    NoTitle,   // the title block matched no time or more than once ("#1")
    NoStorage, // the thumbnail selector matched no time or more than once, or its number is too big ("#2")
};

struct PageInfo {
    PageOutcome outcome = PageOutcome::NoTitle;
    QString title;
    int serverNumber = 0;
    QString flvUrl;
    QString thumbnailUrl;
};

// Recognises a play page (its body is decoded as UTF-8 whatever it declares) and builds the
// video and thumbnail addresses on the numbered server. serverHostTemplate holds one "%d".
PageInfo analysePage(const QByteArray &body, const QString &serverHostTemplate);

// The title as a proposed file name (without extension): characters a file name cannot hold
// are replaced, and a name that would be "." or ".." or empty becomes a harmless one.
QString safeFileName(const QString &title);

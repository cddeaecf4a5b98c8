#pragma once

#include "net/HttpClient.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

// One Get into memory, for tests of the HTTP client. Header-only: the support library does
// not link the core.
struct Fetch {
    GetResult result;
    QByteArray body;
};

inline Fetch fetch(HttpClient &client, const QString &url)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    Fetch f;
    f.result = client.Get(url, buffer);
    f.body = buffer.data();
    return f;
}

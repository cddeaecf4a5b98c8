#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Small pieces of HTTP/1.1 that the client decides itself rather than leaving to libcurl.
namespace HttpWire {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Status code of a line like "HTTP/1.1 200 OK"; -1 when the line is not a status line.
int statusOfLine(const QByteArray &line);

// First value of a header (names compared without case); empty if absent.
QByteArray headerValue(const Headers &headers, const QByteArray &name);
QList<QByteArray> headerValues(const Headers &headers, const QByteArray &name);

// 3xx other than 304, or a non-empty Location with any status other than 201.
bool isRedirect(int status, const Headers &headers);

bool isChunked(const Headers &headers);

// Length the answer announces for its body; 0 when it announces none or none that can be
// used. Every "Content-Length" line and every element of a list counts: identical values
// are one value, differing or unreadable ones give no usable length.
qint64 announcedLength(int status, const Headers &headers);

// Whether the answer has length lines that disagree or cannot be read: its body then has no
// end that can be trusted, whatever libcurl made of them.
bool hasUnusableLength(int status, const Headers &headers);

// Whether the answer's body is delimited by the close of the connection: it has one, is not
// chunked and has no length line.
bool endsAtClose(int status, const Headers &headers);

// "Content-Range: bytes FIRST-LAST/TOTAL" or "bytes */TOTAL" (also the common misspelling
// "bytes=..."). Fields that are absent or "*" are -1.
struct ContentRange {
    bool valid = false;
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};
ContentRange parseContentRange(const QByteArray &value);

enum class AuthScheme { None, Basic, Digest, Ntlm };

// The first challenge of the given "Proxy-Authenticate" values whose scheme we can answer.
AuthScheme pickAuthScheme(const QList<QByteArray> &challenges);

// Whether a scheme is one the client requests: "http" or "https", in any letter case.
bool isWebScheme(const QString &scheme);

// An "http" or "https" address as libcurl takes it: UTF-8 percent-encoded, without user
// info or fragment. Empty when the address is not an absolute http or https address.
QByteArray encodeUrl(const QString &url);

// Resolves a Location value against the address it came from. Empty when the result is
// not an http or https address that can be requested.
QByteArray resolveLocation(const QByteArray &base, const QByteArray &location);

} // namespace HttpWire

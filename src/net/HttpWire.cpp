/*
 * Turns header lines and addresses into the decisions an HTTP client needs: which status a line
 * carries, whether an answer redirects, how its body is delimited and which proxy challenge to
 * take. The functions keep no state between calls: text or a header list goes in and a plain value
 * comes out. Bad input shows in that value, as -1, an empty result or a range left invalid, so
 * callers have to test it. The length functions rest on isChunked and headerValues, while QUrl and
 * curl's URL API do the address work.
 */
#include "net/HttpWire.h"

#include <QUrl>

#include <curl/curl.h>

namespace HttpWire {

int statusOfLine(const QByteArray &line)
{
    if (!line.startsWith("HTTP/"))
        return -1;
    const qsizetype space = line.indexOf(' ');
    // The three characters after the first space must exist before the loop reads them. "HTTP/1.1
    // 200" has its space at index 8 and is exactly 12 long, so it passes without a reason phrase.
    if (space < 0 || line.size() < space + 4)
        return -1;
    int code = 0;
    for (qsizetype i = space + 1; i < space + 4; ++i) {
        const char c = line.at(i);
        if (c < '0' || c > '9')
            return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

QList<QByteArray> headerValues(const Headers &headers, const QByteArray &name)
{
    QList<QByteArray> values;
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(h.second);
    }
    return values;
}

QByteArray headerValue(const Headers &headers, const QByteArray &name)
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

bool isRedirect(int status, const Headers &headers)
{
    if (status >= 300 && status <= 399 && status != 304)
        return true;
    // A Location is enough with other statuses, even 200, and a 304 reaches this test too. In a
    // 201 it names the created resource, so there it is no redirect.
    return status != 201 && !headerValue(headers, "Location").trimmed().isEmpty();
}

bool isChunked(const Headers &headers)
{
    // The coding that frames the body is the last one listed.
    const QList<QByteArray> values = headerValues(headers, "Transfer-Encoding");
    if (values.isEmpty())
        return false;
    // With several lines only the last one counts: "gzip, chunked" is chunked, "chunked, gzip" is
    // not. Splitting an empty value still yields one element, so last() has something to return.
    const QList<QByteArray> codings = values.last().split(',');
    return codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0;
}

namespace {

// A run of ASCII digits that fits in 63 bits; -1 otherwise.
qint64 decimal(const QByteArray &text)
{
    // Eighteen digits give at most 999999999999999999, well below the 63-bit limit of about
    // 9.2e18, so the sum below cannot overflow. Leading zeros count towards the eighteen.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

} // namespace

namespace {

// The length lines of a body that has them: -1 when there are none, -2 when they disagree or
// one cannot be read.
qint64 lengthLines(int status, const Headers &headers)
{
    // These statuses carry no body, and chunked coding overrides Content-Length, so in both cases
    // the length lines are not even read.
    if (status == 204 || status == 304 || (status >= 100 && status <= 199) || isChunked(headers))
        return -1;
    qint64 length = -1;
    for (const QByteArray &line : headerValues(headers, "Content-Length")) {
        for (const QByteArray &element : line.split(',')) {
            const qint64 n = decimal(element.trimmed());
            // Lines "5" and "5, 5" together give 5. "5, 6" gives -2, and so does "5,", whose empty
            // second element is no number.
            if (n < 0 || (length >= 0 && n != length))
                return -2;
            length = n;
        }
    }
    return length;
}

} // namespace

qint64 announcedLength(int status, const Headers &headers)
{
    // Both -1 and -2 become 0, as does a real length of 0. hasUnusableLength and endsAtClose tell
    // these cases apart.
    return qMax<qint64>(lengthLines(status, headers), 0);
}

bool hasUnusableLength(int status, const Headers &headers)
{
    return lengthLines(status, headers) == -2;
}

bool endsAtClose(int status, const Headers &headers)
{
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status <= 199);
    return !bodyless && !isChunked(headers) && headerValues(headers, "Content-Length").isEmpty();
}

ContentRange parseContentRange(const QByteArray &value)
{
    ContentRange range;
    QByteArray text = value.trimmed();
    // The size test has to come first, because at(5) needs a sixth character.
    if (text.size() < 6 || qstrnicmp(text.constData(), "bytes", 5) != 0
        || (text.at(5) != ' ' && text.at(5) != '='))
        return range;
    text = text.mid(6).trimmed();
    const qsizetype slash = text.indexOf('/');
    if (slash < 0)
        return range;
    const QByteArray span = text.left(slash).trimmed();
    const QByteArray total = text.mid(slash + 1).trimmed();
    if (total != "*") {
        range.total = decimal(total);
        if (range.total < 0)
            return range;
    }
    if (span == "*") {
        range.valid = range.total >= 0; // "*/*" says nothing
        return range;
    }
    const qsizetype dash = span.indexOf('-');
    if (dash < 0)
        return range;
    range.first = decimal(span.left(dash).trimmed());
    range.last = decimal(span.mid(dash + 1).trimmed());
    range.valid = range.first >= 0 && range.last >= range.first
                  && (range.total < 0 || range.last < range.total);
    if (!range.valid)
        range.first = range.last = -1;
    return range;
}

namespace {

// Splits a header value at commas that are not inside a quoted string.
QList<QByteArray> splitOutsideQuotes(const QByteArray &value)
{
    QList<QByteArray> parts;
    QByteArray current;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        // Inside quotes a backslash takes the next character with it, so an escaped quote does not
        // end the string and expose a later comma.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            current += c;
            current += value.at(++i);
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.append(current.trimmed());
            current.clear();
            continue;
        }
        current += c;
    }
    parts.append(current.trimmed());
    return parts;
}

} // namespace

AuthScheme pickAuthScheme(const QList<QByteArray> &challenges)
{
    // The order of the challenges decides, not their strength: Digest realm="a, b", Basic
    // realm="c" gives Digest. The quoted comma does not split, and a parameter piece is passed
    // over because its first word contains "=".
    for (const QByteArray &value : challenges) {
        for (const QByteArray &part : splitOutsideQuotes(value)) {
            // A challenge starts with its scheme; the other pieces are "name=value" params.
            const qsizetype end = part.indexOf(' ');
            const QByteArray word = end < 0 ? part : part.left(end);
            if (word.isEmpty() || word.contains('='))
                continue;
            if (word.compare("Basic", Qt::CaseInsensitive) == 0)
                return AuthScheme::Basic;
            if (word.compare("Digest", Qt::CaseInsensitive) == 0)
                return AuthScheme::Digest;
            if (word.compare("NTLM", Qt::CaseInsensitive) == 0)
                return AuthScheme::Ntlm;
        }
    }
    return AuthScheme::None;
}

bool isWebScheme(const QString &scheme)
{
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
           || scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

QByteArray encodeUrl(const QString &url)
{
    const QUrl u(url);
    // A relative address has no scheme or host and is refused here, so a non-empty result is
    // absolute.
    if (!u.isValid() || !isWebScheme(u.scheme()) || u.host().isEmpty())
        return {};
    return u.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
}

QByteArray resolveLocation(const QByteArray &base, const QByteArray &location)
{
    CURLU *h = curl_url();
    if (!h)
        return {};
    QByteArray result;
    const QByteArray target = location.trimmed();
    // Setting a URL on a handle that already holds one resolves it against the first, so base path
    // "/x/y" with Location "z" gives "/x/z". Other schemes are let through the parser and refused
    // by isWebScheme below.
    if (curl_url_set(h, CURLUPART_URL, base.constData(), 0) == CURLUE_OK
        && curl_url_set(h, CURLUPART_URL, target.constData(),
                        CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME)
               == CURLUE_OK) {
        // Credentials in a Location are never used: no Authorization line is ever sent.
        curl_url_set(h, CURLUPART_USER, nullptr, 0);
        curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(h, CURLUPART_OPTIONS, nullptr, 0);
        curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
        char *scheme = nullptr;
        char *host = nullptr;
        char *full = nullptr;
        // The whole address is read last, after the removals above, so it comes out without user
        // info or fragment.
        if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && isWebScheme(QString::fromLatin1(scheme))
            && curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host
            && curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            result = full;
        }
        // The three strings belong to curl and are released on both paths. Those not fetched are
        // still null, which curl_free accepts, and result already holds its own copy.
        curl_free(scheme);
        curl_free(host);
        curl_free(full);
    }
    curl_url_cleanup(h);
    return result;
}

} // namespace HttpWire

#include "net/HttpClient.h"

#include "net/AntiFreeze.h"
#include "net/CurlTransfer.h"
#include "net/HttpWire.h"

#include <QIODevice>
#include <QUrl>

#include <curl/curl.h>

#include <optional>

namespace {

constexpr int kMainConnectTimeoutMs = 120000;
constexpr int kRedirectsFollowed = 14; // the 15th ends the Get without failure
constexpr int kProxyChallengesAnswered = 3;

const char *userAgentOf(HttpProfile profile)
{
    return profile == HttpProfile::Main ? "User-Agent: Mozilla/3.0 (compatible; TavuVideoDownloader)"
                                        : "User-Agent: Mozilla/3.0 (compatible; Indy Library)";
}

// The proxy host as libcurl's proxy string, or empty when it cannot name a host (libcurl
// would otherwise read a scheme or "user:password@" out of it and send credentials unasked).
QByteArray proxyHostForCurl(const QString &server)
{
    if (server.contains(QLatin1Char(':'))) {
        for (const QChar c : server) {
            if (!(c.isDigit() || c == QLatin1Char(':') || c == QLatin1Char('.')
                  || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'))))
                return {};
        }
        return "[" + server.toLatin1() + "]";
    }
    const QByteArray ace = QUrl::toAce(server);
    if (ace.isEmpty())
        return {};
    for (const char c : ace) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                        || c == '.' || c == '_';
        if (!ok)
            return {};
    }
    return ace;
}

long curlAuthOf(HttpWire::AuthScheme scheme)
{
    switch (scheme) {
    case HttpWire::AuthScheme::Basic:
        return long(CURLAUTH_BASIC);
    case HttpWire::AuthScheme::Digest:
        return long(CURLAUTH_DIGEST);
    case HttpWire::AuthScheme::Ntlm:
        return long(CURLAUTH_NTLM);
    case HttpWire::AuthScheme::None:
        break;
    }
    return long(CURLAUTH_NONE);
}

bool isConnectError(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    // TLS fails while connecting: the handshake or the check of the certificate.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
        return true;
    default:
        return false;
    }
}

// Certificates are always checked, host name included; nothing turns that off. The system's
// trust store is used unless SSL_CERT_FILE names a file, which OpenSSL programs honour but
// Debian's libcurl does not read by itself. That file then replaces the store entirely.
void applyTrust(CURL *e)
{
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray trustFile = qgetenv("SSL_CERT_FILE");
    if (!trustFile.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, trustFile.constData());
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    }
}

bool is2xx(int status)
{
    return status >= 200 && status <= 299;
}

GetResult failure(GetOutcome outcome, const QString &text)
{
    GetResult result;
    result.outcome = outcome;
    result.error = text;
    return result;
}

} // namespace

struct HttpClient::Impl {
    explicit Impl(HttpClient &owner, HttpProfile p)
        : q(owner), profile(p), connectTimeoutMs(p == HttpProfile::Main ? kMainConnectTimeoutMs : 0)
    {
    }
    ~Impl()
    {
        curl_slist_free_all(requestHeaders);
        curl_slist_free_all(proxyHeaders);
    }

    // What one Get carries from one request to the next.
    struct GetState {
        QByteArray proxyHost;
        QByteArray current; // the address requested next
        HttpWire::AuthScheme scheme = HttpWire::AuthScheme::None;
        int redirects = 0;
    };
    // The Get's result, or none when it goes on with another request.
    using Decision = std::optional<GetResult>;

    GetResult get(const QString &url, QIODevice &stream, AntiFreeze &antiFreeze);
    Decision checkTarget(const QString &url, GetState &state);
    TransferHooks makeHooks();
    Decision judgeRound(const TransferEnd &end, GetState &state);
    Decision judgeTransport(const TransferEnd &end) const;
    Decision answerProxyChallenge(const TransferEnd &end, bool cut, GetState &state);
    Decision followRedirect(const TransferEnd &end, GetState &state) const;
    GetResult judgeAnswer(const TransferEnd &end, const QByteArray &address);
    void applyOptions(const QByteArray &proxyHost, HttpWire::AuthScheme scheme);
    void setProxyCredentials(HttpWire::AuthScheme scheme);
    HeaderVerdict onHeaders(int status, const HttpWire::Headers &headers);
    bool onBody(const char *data, size_t size);

    HttpClient &q;
    const HttpProfile profile;
    CurlTransfer transfer;
    curl_slist *requestHeaders = nullptr;
    curl_slist *proxyHeaders = nullptr;

    int responseCode = -1;
    HttpWire::Headers lastHeaders;
    int lastHeadersStatus = 0;
    bool headersThisGet = false;
    HttpWire::Headers customHeaders;
    int readTimeoutMs = 0;
    int connectTimeoutMs = 0;
    ProxyParams proxy;
    bool busy = false;

    // State of the running Get.
    QIODevice *stream = nullptr;
    qint64 written = 0;
    bool writeFailed = false;
    bool proxied = false;
    bool answered = false;
    int proxyAuthAnswered = 0;
};

void HttpClient::Impl::applyOptions(const QByteArray &proxyHost, HttpWire::AuthScheme scheme)
{
    transfer.renewHandle();
    CURL *e = transfer.easy();

    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L); // redirects follow our own rule
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    applyTrust(e);
    // The resume offsets count the resource's own bytes.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    if (connectTimeoutMs > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs));

    // Plain header lines replace libcurl's own Accept; it adds Host (and Cookie) itself.
    curl_slist *list = nullptr;
    list = curl_slist_append(list, "Accept: text/html, */*");
    list = curl_slist_append(list, "Accept-Encoding: identity");
    list = curl_slist_append(list, userAgentOf(profile));
    if (profile == HttpProfile::Main)
        list = curl_slist_append(list, "Content-Type: text/html");
    for (const auto &h : customHeaders)
        list = curl_slist_append(list, QByteArray(h.first + ": " + h.second).constData());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(requestHeaders);
    requestHeaders = list;

    // Our lines go to the target only, so none of them ends up on a CONNECT; the proxy's
    // list goes to the proxy only (a plain proxied request gets both, a tunnelled one never
    // this). It removes the "Proxy-Connection: Keep-Alive" libcurl adds for proxies.
    curl_easy_setopt(e, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
    curl_slist *proxyList = curl_slist_append(nullptr, "Proxy-Connection:");
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxyList);
    curl_slist_free_all(proxyHeaders);
    proxyHeaders = proxyList;

    // Always explicit, so that proxy variables of the environment never apply.
    if (proxyHost.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else {
        curl_easy_setopt(e, CURLOPT_PROXY, QByteArray("http://" + proxyHost).constData());
        curl_easy_setopt(e, CURLOPT_PROXYPORT, long(proxy.ProxyPort));
        curl_easy_setopt(e, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    }
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");

    setProxyCredentials(scheme);
}

void HttpClient::Impl::setProxyCredentials(HttpWire::AuthScheme scheme)
{
    // Credentials only once the proxy has asked for them in this Get.
    if (scheme == HttpWire::AuthScheme::None)
        return;
    CURL *e = transfer.easy();
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.ProxyUsername.toUtf8().constData());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.ProxyPassword.toUtf8().constData());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, curlAuthOf(scheme));
}

HeaderVerdict HttpClient::Impl::onHeaders(int status, const HttpWire::Headers &headers)
{
    lastHeaders = headers;
    lastHeadersStatus = status;
    headersThisGet = true;
    if (status < 200)
        return HeaderVerdict::Abort; // an informational answer other than 100 ends the Get
    // libcurl may answer a challenge inside one transfer (Digest, NTLM); stop it at the limit.
    if (status == 407 && proxied && proxyAuthAnswered >= kProxyChallengesAnswered)
        return HeaderVerdict::Abort;
    if (!is2xx(status) || HttpWire::isRedirect(status, headers))
        return HeaderVerdict::Discard;
    if (q.OnWorkBegin)
        q.OnWorkBegin(ResponseStart{status, headers, HttpWire::announcedLength(status, headers)});
    return HeaderVerdict::Deliver;
}

bool HttpClient::Impl::onBody(const char *data, size_t size)
{
    if (stream->write(data, qint64(size)) != qint64(size)) {
        writeFailed = true;
        return false;
    }
    written += qint64(size);
    if (q.OnWork)
        q.OnWork(written);
    return true;
}

GetResult HttpClient::Impl::get(const QString &url, QIODevice &out, AntiFreeze &antiFreeze)
{
    GetState state;
    if (Decision refused = checkTarget(url, state))
        return *refused;
    applyOptions(state.proxyHost, state.scheme);
    stream = &out;
    writeFailed = false;
    proxyAuthAnswered = 0;
    const TransferHooks hooks = makeHooks();

    for (;;) {
        if (transfer.stopRequested())
            return failure(GetOutcome::Disconnected, QStringLiteral("disconnected"));
        curl_easy_setopt(transfer.easy(), CURLOPT_URL, state.current.constData());
        written = 0;
        const TransferEnd end = transfer.run(readTimeoutMs, antiFreeze, hooks);
        if (Decision result = judgeRound(end, state))
            return *result;
    }
}

HttpClient::Impl::Decision HttpClient::Impl::checkTarget(const QString &url, GetState &state)
{
    proxied = !proxy.ProxyServer.isEmpty();
    if (proxied) {
        // A connection's port is 16 bits; anything else cannot be connected to.
        if (proxy.ProxyPort < 1 || proxy.ProxyPort > 65535)
            return failure(GetOutcome::ConnectFailed,
                           QStringLiteral("proxy port %1 is out of range").arg(proxy.ProxyPort));
        state.proxyHost = proxyHostForCurl(proxy.ProxyServer);
        if (state.proxyHost.isEmpty())
            return failure(GetOutcome::ConnectFailed,
                           QStringLiteral("proxy host \"%1\" is not a host name").arg(proxy.ProxyServer));
    }
    state.current = HttpWire::encodeUrl(url);
    if (state.current.isEmpty())
        return failure(GetOutcome::ConnectFailed,
                       QStringLiteral("not an http or https address: %1").arg(url));
    return std::nullopt;
}

TransferHooks HttpClient::Impl::makeHooks()
{
    TransferHooks hooks;
    hooks.requestSent = [this](bool proxyAuth) {
        if (proxyAuth)
            ++proxyAuthAnswered;
    };
    hooks.statusLine = [this](int status) {
        responseCode = status;
        answered = true;
    };
    hooks.headersDone = [this](int status, const HttpWire::Headers &h) { return onHeaders(status, h); };
    hooks.body = [this](const char *data, size_t size) { return onBody(data, size); };
    return hooks;
}

HttpClient::Impl::Decision HttpClient::Impl::judgeRound(const TransferEnd &end, GetState &state)
{
    if (Decision failed = judgeTransport(end))
        return failed;

    const int status = end.status;
    // An orderly close before the announced length still ends the body; a chunked
    // body cut short does not.
    // (A refused CONNECT always ends the transfer with an error: that is no cut.)
    const bool cut = end.code != CURLE_OK && !end.aborted && !end.tunnelRefused
                     && !(end.code == CURLE_PARTIAL_FILE && !HttpWire::isChunked(end.headers));

    if (status == 407 && proxied)
        return answerProxyChallenge(end, cut, state);
    if (end.aborted)
        return failure(GetOutcome::HttpStatus, QStringLiteral("answer %1 ends the request").arg(status));
    if (end.tunnelRefused)
        return failure(GetOutcome::HttpStatus,
                       QStringLiteral("proxy refused the tunnel with %1").arg(status));

    const bool redirect = HttpWire::isRedirect(status, end.headers);
    if (cut) {
        if (is2xx(status) || redirect)
            return failure(GetOutcome::Broken, QString::fromUtf8(end.error));
        return failure(GetOutcome::HttpStatus, QStringLiteral("status %1").arg(status));
    }
    if (redirect)
        return followRedirect(end, state);
    return judgeAnswer(end, state.current);
}

HttpClient::Impl::Decision HttpClient::Impl::judgeTransport(const TransferEnd &end) const
{
    if (end.stop == TransferEnd::Stop::Disconnected)
        return failure(GetOutcome::Disconnected, QStringLiteral("disconnected"));
    if (end.stop == TransferEnd::Stop::Timeout)
        return failure(GetOutcome::Timeout, QStringLiteral("no data within %1 ms").arg(readTimeoutMs));
    if (writeFailed)
        return failure(GetOutcome::Broken,
                       QStringLiteral("writing the body failed: %1").arg(stream->errorString()));
    if (!end.answered) {
        const QString curlText = QString::fromUtf8(end.error);
        if (!end.requestSent || isConnectError(end.code))
            return failure(GetOutcome::ConnectFailed, curlText);
        return failure(GetOutcome::Broken, curlText);
    }
    return std::nullopt;
}

HttpClient::Impl::Decision HttpClient::Impl::answerProxyChallenge(const TransferEnd &end, bool cut,
                                                                  GetState &state)
{
    const HttpWire::AuthScheme offered = HttpWire::pickAuthScheme(
        HttpWire::headerValues(end.headers, "Proxy-Authenticate"));
    // Answering again is pointless when the last round sent no credentials at all.
    const bool progress = state.scheme == HttpWire::AuthScheme::None || end.proxyAuthRequests > 0;
    if (!cut && !end.aborted && offered != HttpWire::AuthScheme::None
        && proxyAuthAnswered < kProxyChallengesAnswered && progress) {
        if (offered != state.scheme) {
            const bool first = state.scheme == HttpWire::AuthScheme::None;
            state.scheme = offered;
            // The first answer goes out on the same handle: libcurl has read the challenge
            // (a Digest nonce) there and answers it at once, instead of asking again
            // without credentials to learn it anew.
            if (first)
                setProxyCredentials(state.scheme);
            else
                applyOptions(state.proxyHost, state.scheme);
        }
        return std::nullopt;
    }
    return failure(GetOutcome::HttpStatus, QStringLiteral("proxy authentication failed"));
}

HttpClient::Impl::Decision HttpClient::Impl::followRedirect(const TransferEnd &end, GetState &state) const
{
    const int status = end.status;
    if (profile == HttpProfile::Thumbnail)
        return failure(GetOutcome::HttpStatus, QStringLiteral("redirect %1 not followed").arg(status));
    if (state.redirects == kRedirectsFollowed)
        return failure(GetOutcome::Ok, QStringLiteral("redirect limit reached"));
    const QByteArray next = HttpWire::resolveLocation(state.current,
                                                      HttpWire::headerValue(end.headers, "Location"));
    if (next.isEmpty())
        return failure(GetOutcome::HttpStatus,
                       QStringLiteral("redirect %1 to an address that cannot be requested").arg(status));
    ++state.redirects;
    state.current = next;
    return std::nullopt;
}

GetResult HttpClient::Impl::judgeAnswer(const TransferEnd &end, const QByteArray &address)
{
    const int status = end.status;
    // Without a length the close ends the body; over TLS only close_notify says that the
    // close was the server's, not an attacker's cutting the connection to pass off a short
    // file as a whole one (libcurl takes either for the end).
    if (is2xx(status) && end.code == CURLE_OK && HttpWire::endsAtClose(status, end.headers)
        && address.startsWith("https:") && !end.closeNotify)
        return failure(GetOutcome::Broken, QStringLiteral("TLS connection closed without close_notify"));
    if (is2xx(status)) {
        // libcurl frames a body by its own reading of the length lines (the last of two
        // that differ, say); an end is trusted only where that agrees with the answer.
        const qint64 announced = HttpWire::announcedLength(status, end.headers);
        const bool framingUnsure = HttpWire::hasUnusableLength(status, end.headers)
                                   || (announced > 0 && written != announced);
        // What follows on the connection may be the rest of this body: it cannot carry
        // another answer.
        if (framingUnsure)
            transfer.closeConnections();
        GetResult done;
        done.cutShort = end.code == CURLE_PARTIAL_FILE || framingUnsure;
        return done;
    }
    return failure(GetOutcome::HttpStatus, QStringLiteral("status %1").arg(status));
}

HttpClient::HttpClient(HttpProfile profile) : d(std::make_unique<Impl>(*this, profile))
{
}

HttpClient::~HttpClient() = default;

GetResult HttpClient::Get(const QString &url, QIODevice &stream)
{
    // A handler run from a pump must not start another transfer on this client.
    if (d->busy)
        return failure(GetOutcome::Broken, QStringLiteral("a Get of this client is already running"));
    d->busy = true;
    d->transfer.clearStop();
    d->answered = false;
    d->headersThisGet = false;
    AntiFreeze antiFreeze;
    GetResult result = d->get(url, stream, antiFreeze);
    result.answered = d->answered;
    if (d->headersThisGet) {
        result.status = d->lastHeadersStatus;
        result.headers = d->lastHeaders;
    }
    // A Get that fails at once still lets the window breathe.
    if (!antiFreeze.pumpedAny())
        antiFreeze.pumpNow();
    d->busy = false;
    d->stream = nullptr;
    if (d->transfer.stopRequested()) {
        d->transfer.clearStop();
        d->transfer.closeConnections();
    }
    return result;
}

int HttpClient::ResponseCode() const
{
    return d->responseCode;
}

QByteArray HttpClient::responseHeader(const QByteArray &name) const
{
    return HttpWire::headerValue(d->lastHeaders, name);
}

void HttpClient::clearCustomHeaders()
{
    d->customHeaders.clear();
}

void HttpClient::setCustomHeader(const QByteArray &name, const QByteArray &value)
{
    for (qsizetype i = 0; i < d->customHeaders.size(); ++i) {
        if (d->customHeaders[i].first.compare(name, Qt::CaseInsensitive) == 0) {
            if (value.isEmpty())
                d->customHeaders.removeAt(i);
            else
                d->customHeaders[i].second = value;
            return;
        }
    }
    if (!value.isEmpty())
        d->customHeaders.append({name, value});
}

QList<QPair<QByteArray, QByteArray>> HttpClient::customHeaders() const
{
    return d->customHeaders;
}

void HttpClient::setReadTimeout(int ms)
{
    d->readTimeoutMs = ms > 0 ? ms : 0;
}

void HttpClient::setConnectTimeout(int ms)
{
    d->connectTimeoutMs = ms > 0 ? ms : 0;
}

ProxyParams &HttpClient::proxyParams()
{
    return d->proxy;
}

const ProxyParams &HttpClient::proxyParams() const
{
    return d->proxy;
}

void HttpClient::Disconnect()
{
    // Inside a Get only a flag: the driving loop closes the connection between libcurl calls.
    if (d->busy)
        d->transfer.requestStop();
    else
        d->transfer.closeConnections();
}

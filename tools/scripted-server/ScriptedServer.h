#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Produces body bytes [offset, offset + len) on demand, for bodies too large to hold in memory.
// Must return exactly len bytes; a shorter answer ends the connection where the data ran out.
using BodySource = std::function<QByteArray(qint64 offset, qint64 len)>;

// One request as it arrived, byte for byte, plus its parsed parts.
struct RecordedRequest {
    QByteArray raw; // request line and header block up to and including the empty line,
                    // exactly as received
    QByteArray method;
    QByteArray target;       // as on the request line (absolute form when sent to a proxy)
    QByteArray version;      // "HTTP/1.1"
    HeaderList headers;      // in arrival order, names as sent
    QByteArray body;         // the request body when a Content-Length announced one
    int connectionIndex = 0; // which accepted connection carried it (0, 1, ...)
    bool tls = false;        // it came over TLS (directly, or inside a tunnel)
    QByteArray tunnel;       // inside a tunnel: the target of the CONNECT that opened it

    QByteArray header(const QByteArray &name) const; // first match, case-insensitive; empty if none
    bool hasHeader(const QByteArray &name) const;
    QByteArray path() const; // the target's path and query, also for absolute-form targets
    QByteArray host() const; // the host of an absolute target, else the Host header (without port)
};

// What the server does with one request. The defaults give a plain 200 with Content-Length.
//
// Body positions (cutAfterBodyBytes, stallAtBodyByte) count payload bytes: for a chunked reply
// the decoded bytes, for a raw reply the raw bytes.
struct ScriptedReply {
    int statusCode = 200;
    QByteArray reason;  // empty: a standard phrase for the status
    HeaderList headers; // sent in this order, as given
    QByteArray body;
    bool contentLength = true; // add "Content-Length: <body size>" unless headers name one; without
                               // any length (and not chunked) the body ends when the server closes
    bool chunked = false;      // send the body with chunked transfer coding (adds the
                               // Transfer-Encoding header unless headers name one)
    bool keepAlive = true;     // false: add "Connection: close" and close after the reply
    bool closeNotify = true;   // over TLS, an orderly close sends close_notify first; false: the
                               // TCP connection just ends, as a truncation attack would end it

    qint64 cutAfterBodyBytes = -1;  // >= 0: stop after this many body bytes and close (FIN); for a
                                    // chunked reply a cut at or past the end drops the last chunk
    bool reset = false;             // end the connection with a reset (RST) instead of a FIN: at the
                                    // cut, or right after the reply when there is no cut
    int stallMs = 0;                // pause this long ...
    qint64 stallAtBodyByte = -1;    // ... after this many body bytes (-1: before the status line)
    bool silent = false;            // read the request, answer nothing, hold the connection open
    bool closeWithoutReply = false; // read the request, then close (RST when reset is set) without
                                    // sending a byte; a stall before the status line comes first
    QByteArray raw;                 // non-empty: send these bytes verbatim instead of a reply, then
                                    // go on as cutAfterBodyBytes/keepAlive say (raw counts as body)

    bool openTunnel = false; // answer a CONNECT with "200 Connection established", then
                             // serve TLS on that connection (see ScriptedServer::setTls)

    // Lazily produced body of bodySize bytes, used instead of body when set.
    BodySource bodySource;
    qint64 bodySize = 0;

    qint64 payloadSize() const { return bodySource ? bodySize : body.size(); }

    static ScriptedReply ok(QByteArray body, HeaderList headers = {});
    static ScriptedReply status(int code, QByteArray body = {}, HeaderList headers = {});
    static ScriptedReply redirect(int code, QByteArray location);
    // 407 with one "Proxy-Authenticate" challenge.
    static ScriptedReply proxyAuthRequired(QByteArray challenge = "Basic realm=\"proxy\"");
    // Reads the request and closes the connection without answering (RST when reset).
    static ScriptedReply dropConnection(bool reset = false);
    // Opens the tunnel a CONNECT asks for; the server ends it itself with its TLS identity.
    static ScriptedReply tunnel();
    // 206/200 for a file with byte-range support ("Range"/"range": bytes=N-, bytes=N-M,
    // bytes=-N), 416 with "Content-Range: bytes */total" past the end. A header that is not a
    // single valid byte range is ignored (200), as HTTP allows.
    static ScriptedReply fileRange(const QByteArray &content, const RecordedRequest &request,
                                   HeaderList extra = {});
    static ScriptedReply fileRange(qint64 size, BodySource source, const RecordedRequest &request,
                                   HeaderList extra = {});
};

using ScriptedHandler = std::function<ScriptedReply(const RecordedRequest &)>;

// A small HTTP/1.1 server on 127.0.0.1 that tests script per request. Every connection is
// served on its own thread, so a stalled or silent reply never holds up another connection.
// Requests sent to it as a proxy (absolute targets) reach the same handler: it acts as a
// forward proxy for whatever hosts the handler chooses to answer for.
class ScriptedServer final {
public:
    ScriptedServer();
    ~ScriptedServer(); // stops listening, closes every connection, joins every thread
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    bool start(quint16 port = 0); // 0: a free port
    void stop();
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>", "https://..." when every connection is TLS

    // TLS with a certificate chain and key (PEM); call before start(). With direct set every
    // connection starts with a TLS handshake (an https server); either way a tunnel opened by
    // ScriptedReply::tunnel() carries TLS, ended here, and its requests reach the handler
    // like any other. Cuts, resets and stalls work the same inside TLS; an orderly close
    // sends TLS's close_notify first. False when the identity cannot be used.
    bool setTls(const QByteArray &certificateChainPem, const QByteArray &keyPem, bool direct);
    // Handshakes that failed (the client refused the certificate, say).
    int tlsHandshakeFailures() const;

    // Handler called for each request (on a server thread). Without one, queued replies are
    // used in order, and a 404 when the queue is empty.
    void setHandler(ScriptedHandler handler);
    void enqueue(ScriptedReply reply);

    QList<RecordedRequest> requests() const;
    void clearRequests();
    int connectionCount() const;
    // Blocks until at least count requests have been recorded; false after timeoutMs.
    bool waitForRequests(int count, int timeoutMs = 5000) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

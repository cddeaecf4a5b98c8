#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One request as it arrived, byte for byte, plus its parsed parts.
struct RecordedRequest {
    QByteArray raw;        // request line and header block, exactly as received
    QByteArray method;
    QByteArray target;     // as on the request line (absolute form when sent to a proxy)
    HeaderList headers;    // in arrival order, names as sent
    int connectionIndex = 0; // which accepted connection carried it (0, 1, ...)

    QByteArray header(const QByteArray &name) const; // first match, case-insensitive; empty if none
    bool hasHeader(const QByteArray &name) const;
    QByteArray path() const;  // the target's path and query, also for absolute-form targets
    QByteArray host() const;  // the host of an absolute target, else the Host header (without port)
};

// What the server does with one request. The defaults give a plain 200 with Content-Length.
struct ScriptedReply {
    int status = 200;
    QByteArray reason;          // empty: a standard phrase for the status
    HeaderList headers;         // sent in this order, as given
    QByteArray body;
    bool contentLength = true;  // add "Content-Length: body.size()" unless headers name one
    bool chunked = false;       // send the body with chunked transfer coding
    bool keepAlive = true;      // false: add "Connection: close" and close after the reply

    qint64 cutAfterBodyBytes = -1; // >= 0: stop after this many body bytes and close (FIN)
    bool reset = false;            // with cutAfterBodyBytes: reset the connection (RST) instead
    int stallMs = 0;               // pause this long ...
    qint64 stallAtBodyByte = -1;   // ... after this many body bytes (-1: before the status line)
    bool silent = false;           // read the request, answer nothing, hold the connection open
    QByteArray raw;                // non-empty: send these bytes verbatim instead of a reply, then
                                   // go on as cutAfterBodyBytes/keepAlive say (raw counts as body)

    static ScriptedReply ok(QByteArray body, HeaderList headers = {});
    static ScriptedReply status(int code, QByteArray body = {}, HeaderList headers = {});
    static ScriptedReply redirect(int code, QByteArray location);
    // 206/200 for a file with byte-range support ("Range"/"range": bytes=N-), 416 past the end.
    static ScriptedReply fileRange(const QByteArray &content, const RecordedRequest &request,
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

    bool start(quint16 port = 0); // 0: a free port
    void stop();
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    // Handler called for each request (on a server thread). Without one, queued replies are
    // used in order, and a 404 when the queue is empty.
    void setHandler(ScriptedHandler handler);
    void enqueue(ScriptedReply reply);

    QList<RecordedRequest> requests() const;
    void clearRequests();
    int connectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

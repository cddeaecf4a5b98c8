#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;

// The two request profiles of the program's HTTP clients.
enum class HttpProfile {
    Main,      // the window's client: own user agent, Content-Type, follows redirects
    Thumbnail, // a thumbnail thread's client: library defaults, follows no redirect
};

// Proxy parameters as the settings give them. An empty server means "connect directly".
struct ProxyParams {
    QString ProxyServer;
    int ProxyPort = 0;
    QString ProxyUsername;
    QString ProxyPassword;
};

enum class GetOutcome {
    Ok,            // the final answer was 2xx (or the redirect limit was reached)
    HttpStatus,    // final status outside 2xx (ResponseCode() holds it)
    ConnectFailed, // no connection could be made (name, refused, proxy port invalid, connect limit)
    Timeout,       // the read time limit passed while waiting for data
    Broken,        // connection reset, closed early in a chunked body, or other transfer failure
    Disconnected,  // Disconnect() was called while the Get was running
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct GetResult {
    GetOutcome outcome = GetOutcome::Ok;
    QString error;         // for diagnostics only; never shown to the user
    bool answered = false; // a status line of this Get's own requests arrived
    // Ok, but the body's end cannot be trusted: the server closed before the announced length,
    // the length lines disagree, or the bytes received differ from the length announced.
    bool cutShort = false;
    // The last answer whose header block arrived in this Get (the final one when answered);
    // status 0 and no headers when none did.
    int status = 0;
    HttpHeaders headers;
    bool ok() const { return outcome == GetOutcome::Ok; }
};

// The answer whose body is about to be delivered.
struct ResponseStart {
    int status = 0;
    HttpHeaders headers;
    qint64 announced = 0; // the body's announced length; 0 if none can be used
};

// One HTTP/1.1 client on libcurl's multi interface. It keeps its connection and its
// in-memory cookie store for its whole life.
//
// Get() blocks. On the thread of the QCoreApplication it keeps dispatching that
// thread's events while it waits (the anti-freeze); elsewhere it never pumps.
class HttpClient final {
public:
    explicit HttpClient(HttpProfile profile = HttpProfile::Main);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Writes the body of the final answer into stream at its current position.
    GetResult Get(const QString &url, QIODevice &stream);

    // Status of the last status line received; -1 until one has arrived.
    int ResponseCode() const;
    // A header of the last answer whose header block arrived (inside OnWorkBegin and OnWork:
    // the answer being delivered); empty if absent.
    QByteArray responseHeader(const QByteArray &name) const;

    // Extra request header lines ("CustomHeaders"). Names keep the case they were set with;
    // setting an empty value removes the line.
    void clearCustomHeaders();
    void setCustomHeader(const QByteArray &name, const QByteArray &value);
    QList<QPair<QByteArray, QByteArray>> customHeaders() const;

    // Read time limit in milliseconds for each wait for data; 0 means none.
    void setReadTimeout(int ms);
    // Connect time limit in milliseconds (the window's client uses 120000); 0 means libcurl's own.
    void setConnectTimeout(int ms);

    ProxyParams &proxyParams();
    const ProxyParams &proxyParams() const;

    // Closes the connection at once. Safe to call from a handler that runs inside a pump.
    void Disconnect();

    // Progress of the final answer's body: the answer as it begins, then the running total.
    std::function<void(const ResponseStart &)> OnWorkBegin;
    std::function<void(qint64 total)> OnWork;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

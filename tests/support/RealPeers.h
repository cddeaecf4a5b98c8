#pragma once

#include "RealPeer.h"

#include <QByteArray>
#include <QString>

#include <memory>

// Real servers for integration tests, demos and benchmarks: each runs the installed binary in
// the foreground on a free 127.0.0.1 port, with its configuration, logs and temporary files
// in a private temporary folder, and is stopped (SIGTERM, then SIGKILL) by the destructor.
// stop(), isRunning(), port(), errorString() and log() are RealPeer's.
//
// The child gets SIGTERM when the thread that started it ends, so that a crashed test leaves
// no server behind: start peers from a thread that outlives them (the main thread is fine).

// nginx serving one folder: static files with byte ranges and keep-alive.
class NginxInstance final : public RealPeer {
public:
    static constexpr const char *binary = "/usr/sbin/nginx";

    // extraServerConfig: directives added inside the server block (e.g. "limit_rate 1m;").
    explicit NginxInstance(QString rootDir, QByteArray extraServerConfig = {});
    ~NginxInstance();

    static bool available();

    // Serve https instead, with this certificate chain and key (PEM files); before start().
    void setTls(const QString &certificatePath, const QString &keyPath);

    bool start();            // true once the port accepts connections; errorString() says why not
    QString baseUrl() const; // "http://127.0.0.1:<port>" ("https://" with TLS)

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// tinyproxy as a forward HTTP proxy for 127.0.0.1 clients, with Basic proxy authentication
// when a user name is given.
class TinyproxyInstance final : public RealPeer {
public:
    static constexpr const char *binary = "/usr/bin/tinyproxy";

    explicit TinyproxyInstance(QByteArray user = {}, QByteArray password = {});
    ~TinyproxyInstance();

    static bool available();

    // CONNECT is refused except to port 443 and the ports allowed here; before start().
    void allowConnectPort(quint16 port);

    bool start();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// squid as a forward proxy for 127.0.0.1 clients (plain requests and CONNECT to any port)
// that asks for credentials with the given scheme, checked by squid's own helpers. Nothing is
// cached and no name is looked up: targets are given as addresses.
class SquidInstance final : public RealPeer {
public:
    static constexpr const char *binary = "/usr/sbin/squid";
    enum class Auth { Basic, Digest };

    SquidInstance(Auth auth, QByteArray user, QByteArray password);
    ~SquidInstance();

    static bool available();

    bool start();
    // squid's access log in its native format: one line per request, "TCP_DENIED/407" and
    // the like in the fourth field. Complete once the proxy has been stopped.
    QString accessLog() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

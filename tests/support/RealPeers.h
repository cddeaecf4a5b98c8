#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Real servers for integration tests, demos and benchmarks: each runs the installed binary in
// the foreground on a free 127.0.0.1 port, with its configuration, logs and temporary files
// in a private temporary folder, and is stopped (SIGTERM, then SIGKILL) by the destructor.
//
// The child gets SIGTERM when the thread that started it ends, so that a crashed test leaves
// no server behind: start peers from a thread that outlives them (the main thread is fine).

// nginx serving one folder: static files with byte ranges and keep-alive.
class NginxInstance final {
public:
    static constexpr const char *binary = "/usr/sbin/nginx";

    // extraServerConfig: directives added inside the server block (e.g. "limit_rate 1m;").
    explicit NginxInstance(QString rootDir, QByteArray extraServerConfig = {});
    ~NginxInstance();
    NginxInstance(const NginxInstance &) = delete;
    NginxInstance &operator=(const NginxInstance &) = delete;

    static bool available();

    bool start();      // true once the port accepts connections; errorString() says why not
    void stop();
    bool isRunning() const;
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"
    QString errorString() const;
    QString log() const; // the error log and the process output so far

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// tinyproxy as a forward HTTP proxy for 127.0.0.1 clients, with Basic proxy authentication
// when a user name is given.
class TinyproxyInstance final {
public:
    static constexpr const char *binary = "/usr/bin/tinyproxy";

    explicit TinyproxyInstance(QByteArray user = {}, QByteArray password = {});
    ~TinyproxyInstance();
    TinyproxyInstance(const TinyproxyInstance &) = delete;
    TinyproxyInstance &operator=(const TinyproxyInstance &) = delete;

    static bool available();

    bool start();
    void stop();
    bool isRunning() const;
    quint16 port() const;
    QString errorString() const;
    QString log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What every real peer (RealPeers.h) shares: a private temporary folder for its configuration,
// logs and temporary files, the foreground server process, the port it listens on and why it
// did not start. The process is stopped when the peer goes away.
class RealPeer {
public:
    void stop();
    bool isRunning() const;
    quint16 port() const;
    QString errorString() const;
    QString log() const; // the peer's own log and the process output so far

protected:
    // logName: the file in the private folder where the peer writes its own log.
    explicit RealPeer(const QString &logName);
    ~RealPeer();
    RealPeer(const RealPeer &) = delete;
    RealPeer &operator=(const RealPeer &) = delete;

    static bool installed(const char *binary);

    QString folder() const;
    QString filePath(const QString &name) const;
    QString readText(const QString &name) const; // a file of the folder; empty if unreadable
    bool folderMade() const;

    // Sets errorString() and returns false, for start() to return.
    bool fail(const QString &error);
    // False, with the reason, unless binary is installed.
    bool checkInstalled(const char *binary);
    // Runs args (the binary first) on a free port once writeConfig has written the
    // configuration for that port; on failure errorString() ends with the logs.
    bool launch(const QStringList &args, const std::function<bool(quint16)> &writeConfig);

private:
    struct Host;
    std::unique_ptr<Host> m_host;
};

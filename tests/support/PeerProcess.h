#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

// One foreground server process with its output in a file, as the real peers run them. The
// child gets SIGTERM when the thread that started it ends, so a crashed test leaves no server
// behind.
class PeerProcess final {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Runs args (the binary first) and waits until port accepts connections.
    bool launch(const QStringList &args, const QString &outputPath, quint16 port, QString *error);
    void stop(); // SIGTERM, then SIGKILL
    bool running();

private:
    pid_t m_pid = -1;
};

// Starts a peer on a free port, writing its configuration for the port first and retrying
// when another process took the port in between.
bool startOnFreePort(PeerProcess &process, const QStringList &args, const QString &outputPath,
                     const std::function<bool(quint16)> &writeConfig, quint16 *port, QString *error);

/*
 * Runs a server as a direct child and treats a successful connection to its port as the sign that
 * it is ready. The child's id is held from the fork until the child has been reaped, by launch(),
 * stop() or running(), whichever notices the end first; after that it is -1. startOnFreePort()
 * puts a retry loop around this, because a port can only be found free, not reserved for the
 * child.
 */
#include "PeerProcess.h"

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kTermLimit = std::chrono::seconds(5);

// A port that was free a moment ago; the caller retries if the peer loses the race for it.
quint16 pickFreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port 0 in the zeroed address lets the kernel choose; getsockname() then tells which port it
    // took.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A probe by connecting: the peer sees a connection that closes without sending anything.
bool portAccepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Call it with no child running, since m_pid is overwritten. On failure no child is left behind
// and *error holds the reason.
bool PeerProcess::launch(const QStringList &args, const QString &outputPath, quint16 port, QString *error)
{
    // Owns the bytes argv points to. Both are built before the fork, because the child may not
    // allocate memory.
    std::vector<QByteArray> storage;
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Append mode keeps the output of earlier attempts. The close-on-exec flag does not pass to
    // the dup2() copies, so the server inherits just descriptors 0, 1 and 2 from here.
    const int out = ::open(outputPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                           0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        *error = QStringLiteral("cannot open %1").arg(outputPath);
        if (out >= 0)
            ::close(out);
        if (in >= 0)
            ::close(in);
        return false;
    }
    // Taken before the fork, so that the child has something to compare its parent with.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl() took effect would send no signal; the changed parent
        // id reveals it.
        if (::getppid() != parent)
            ::_exit(127);
        // A blocked signal mask survives exec, and with SIGTERM blocked stop() would have to wait
        // for its kill.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) {
        *error = QStringLiteral("fork failed: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Notices a failed start at once instead of at the deadline. Exit code 1 is reported as 1,
        // death by SIGKILL as -9, and a failed exec as 127.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            *error = QStringLiteral("%1 exited during start-up (status %2)")
                         .arg(args.first())
                         .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
            return false;
        }
        if (portAccepts(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = QStringLiteral("%1 did not accept connections on port %2").arg(args.first()).arg(port);
    stop();
    return false;
}

void PeerProcess::stop()
{
    // This guard matters: kill() with -1 or 0 would signal many processes, not one.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTermLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting also reaps the child, after which its id may be reused and must be forgotten.
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// Not a plain query: it reaps a child that has ended and clears its id.
bool PeerProcess::running()
{
    if (m_pid <= 0)
        return false;
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool startOnFreePort(PeerProcess &process, const QStringList &args, const QString &outputPath,
                     const std::function<bool(quint16)> &writeConfig, quint16 *port, QString *error)
{
    // Three attempts at most; after the last one *error still holds what launch() reported.
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = pickFreePort();
        if (*port == 0) {
            *error = QStringLiteral("no free port");
            return false;
        }
        if (!writeConfig(*port)) {
            *error = QStringLiteral("cannot write the configuration");
            return false;
        }
        if (process.launch(args, outputPath, *port, error))
            return true;
        // The peer has failed and is gone, so a port that answers belongs to another process. If
        // nothing answers, the fault lies with the peer itself and another port would not help.
        if (portAccepts(*port))
            continue; // someone else holds the port now: try another
        return false;
    }
    return false;
}

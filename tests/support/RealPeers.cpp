#include "RealPeers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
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

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray quoted(const QString &path)
{
    return '"' + path.toLocal8Bit() + '"';
}

// One foreground server process with its output in a file.
class PeerProcess final {
public:
    ~PeerProcess() { stop(); }

    bool launch(const QStringList &args, const QString &outputPath, quint16 port, QString *error)
    {
        std::vector<QByteArray> storage;
        for (const QString &a : args)
            storage.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        const int out = ::open(outputPath.toLocal8Bit().constData(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) {
            *error = QStringLiteral("cannot open %1").arg(outputPath);
            if (out >= 0)
                ::close(out);
            if (in >= 0)
                ::close(in);
            return false;
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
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

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kTermLimit;
        while (std::chrono::steady_clock::now() < deadline) {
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

    bool running()
    {
        if (m_pid <= 0)
            return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }

private:
    pid_t m_pid = -1;
};

// Starts a peer on a free port, retrying when another process took the port first.
template <typename WriteConfig>
bool startOnFreePort(PeerProcess &process, const QStringList &args, const QString &outputPath,
                     WriteConfig writeConfig, quint16 *port, QString *error)
{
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
        if (portAccepts(*port))
            continue; // someone else holds the port now: try another
        return false;
    }
    return false;
}

} // namespace

// --- nginx -----------------------------------------------------------------------------------

struct NginxInstance::Impl {
    QString root;
    QByteArray extra;
    QString certificate;
    QString key;
    QTemporaryDir dir;
    PeerProcess process;
    quint16 port = 0;
    bool started = false;
    QString error;

    QString path(const QString &name) const { return dir.filePath(name); }

    QByteArray config(quint16 listenPort) const
    {
        QByteArray c;
        // One process that serves by itself: no user switch, so it reads whatever we can read.
        c += "master_process off;\nworker_processes 1;\n";
        c += "error_log " + quoted(path(QStringLiteral("error.log"))) + " info;\n";
        c += "pid " + quoted(path(QStringLiteral("nginx.pid"))) + ";\n";
        c += "events { worker_connections 1024; }\n";
        c += "http {\n";
        c += "  access_log " + quoted(path(QStringLiteral("access.log"))) + ";\n";
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c += QByteArray("  ") + kind + "_temp_path "
                 + quoted(path(QStringLiteral("temp/") + QLatin1String(kind))) + ";\n";
        c += "  types {\n"
             "    text/html html htm;\n    text/css css;\n    text/plain txt;\n"
             "    application/javascript js;\n    application/json json;\n"
             "    image/jpeg jpg jpeg;\n    image/png png;\n    image/gif gif;\n"
             "    video/x-flv flv;\n    video/mp4 mp4;\n  }\n";
        c += "  default_type application/octet-stream;\n";
        c += "  sendfile on;\n  tcp_nodelay on;\n";
        c += "  keepalive_timeout 65s;\n  keepalive_requests 10000;\n";
        c += "  server {\n";
        c += "    listen 127.0.0.1:" + QByteArray::number(listenPort) + (certificate.isEmpty() ? "" : " ssl") + ";\n";
        if (!certificate.isEmpty()) {
            c += "    ssl_certificate " + quoted(certificate) + ";\n";
            c += "    ssl_certificate_key " + quoted(key) + ";\n";
        }
        c += "    server_name localhost;\n";
        c += "    root " + quoted(QFileInfo(root).absoluteFilePath()) + ";\n";
        if (!extra.isEmpty())
            c += "    " + extra + "\n";
        c += "  }\n}\n";
        return c;
    }
};

NginxInstance::NginxInstance(QString rootDir, QByteArray extraServerConfig)
    : d(std::make_unique<Impl>())
{
    d->root = std::move(rootDir);
    d->extra = std::move(extraServerConfig);
}

NginxInstance::~NginxInstance()
{
    stop();
}

void NginxInstance::setTls(const QString &certificatePath, const QString &keyPath)
{
    d->certificate = QFileInfo(certificatePath).absoluteFilePath();
    d->key = QFileInfo(keyPath).absoluteFilePath();
}

bool NginxInstance::available()
{
    return QFileInfo(QString::fromLatin1(binary)).isExecutable();
}

bool NginxInstance::start()
{
    stop();
    if (!available()) {
        d->error = QStringLiteral("%1 is not installed").arg(QLatin1String(binary));
        return false;
    }
    if (!d->dir.isValid() || !QDir(d->dir.path()).mkpath(QStringLiteral("temp"))) {
        d->error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    const QString conf = d->path(QStringLiteral("nginx.conf"));
    const QStringList args = {QString::fromLatin1(binary),
                              QStringLiteral("-p"), d->dir.path() + QLatin1Char('/'),
                              QStringLiteral("-e"), d->path(QStringLiteral("error.log")),
                              QStringLiteral("-c"), conf,
                              QStringLiteral("-g"), QStringLiteral("daemon off;")};
    d->started = startOnFreePort(
        d->process, args, d->path(QStringLiteral("output.log")),
        [this, &conf](quint16 p) { return writeFile(conf, d->config(p)); }, &d->port, &d->error);
    if (!d->started)
        d->error += QLatin1Char('\n') + log();
    return d->started;
}

void NginxInstance::stop()
{
    d->process.stop();
    d->started = false;
}

bool NginxInstance::isRunning() const
{
    return d->started && d->process.running();
}

quint16 NginxInstance::port() const
{
    return d->port;
}

QString NginxInstance::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(d->certificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(d->port);
}

QString NginxInstance::errorString() const
{
    return d->error;
}

QString NginxInstance::log() const
{
    return readText(d->path(QStringLiteral("error.log"))) + readText(d->path(QStringLiteral("output.log")));
}

// --- tinyproxy -------------------------------------------------------------------------------

struct TinyproxyInstance::Impl {
    QByteArray user;
    QByteArray password;
    QList<quint16> connectPorts;
    QTemporaryDir dir;
    PeerProcess process;
    quint16 port = 0;
    bool started = false;
    QString error;

    QString path(const QString &name) const { return dir.filePath(name); }

    QByteArray config(quint16 listenPort) const
    {
        QByteArray c;
        c += "Port " + QByteArray::number(listenPort) + "\n";
        c += "Listen 127.0.0.1\n";
        c += "Allow 127.0.0.1\n";
        c += "Timeout 60\n";
        c += "MaxClients 100\n";
        // CONNECT stays limited to the usual TLS port and the ones a test allows.
        c += "ConnectPort 443\n";
        for (const quint16 p : connectPorts)
            c += "ConnectPort " + QByteArray::number(p) + "\n";
        c += "Syslog Off\n";
        c += "LogLevel Info\n";
        c += "LogFile " + quoted(path(QStringLiteral("tinyproxy.log"))) + "\n";
        c += "PidFile " + quoted(path(QStringLiteral("tinyproxy.pid"))) + "\n";
        // No User/Group: it then keeps the current user (root included) and can write its
        // files in our private folder. No Upstream line means direct connections.
        if (!user.isEmpty())
            c += "BasicAuth " + user + ' ' + password + "\n";
        return c;
    }
};

TinyproxyInstance::TinyproxyInstance(QByteArray user, QByteArray password)
    : d(std::make_unique<Impl>())
{
    d->user = std::move(user);
    d->password = std::move(password);
}

TinyproxyInstance::~TinyproxyInstance()
{
    stop();
}

void TinyproxyInstance::allowConnectPort(quint16 port)
{
    d->connectPorts.append(port);
}

bool TinyproxyInstance::available()
{
    return QFileInfo(QString::fromLatin1(binary)).isExecutable();
}

bool TinyproxyInstance::start()
{
    stop();
    if (!available()) {
        d->error = QStringLiteral("%1 is not installed").arg(QLatin1String(binary));
        return false;
    }
    if (!d->dir.isValid()) {
        d->error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    const QString conf = d->path(QStringLiteral("tinyproxy.conf"));
    const QStringList args = {QString::fromLatin1(binary), QStringLiteral("-d"), QStringLiteral("-c"), conf};
    d->started = startOnFreePort(
        d->process, args, d->path(QStringLiteral("output.log")),
        [this, &conf](quint16 p) { return writeFile(conf, d->config(p)); }, &d->port, &d->error);
    if (!d->started)
        d->error += QLatin1Char('\n') + log();
    return d->started;
}

void TinyproxyInstance::stop()
{
    d->process.stop();
    d->started = false;
}

bool TinyproxyInstance::isRunning() const
{
    return d->started && d->process.running();
}

quint16 TinyproxyInstance::port() const
{
    return d->port;
}

QString TinyproxyInstance::errorString() const
{
    return d->error;
}

QString TinyproxyInstance::log() const
{
    return readText(d->path(QStringLiteral("tinyproxy.log"))) + readText(d->path(QStringLiteral("output.log")));
}

// --- squid -----------------------------------------------------------------------------------

struct SquidInstance::Impl {
    Auth auth = Auth::Basic;
    QByteArray user;
    QByteArray password;
    QTemporaryDir dir;
    PeerProcess process;
    quint16 port = 0;
    bool started = false;
    QString error;

    QString path(const QString &name) const { return dir.filePath(name); }

    QByteArray config(quint16 listenPort) const
    {
        QByteArray c;
        c += "http_port 127.0.0.1:" + QByteArray::number(listenPort) + "\n";
        c += "pid_filename " + path(QStringLiteral("squid.pid")).toLocal8Bit() + "\n";
        c += "cache_log " + path(QStringLiteral("cache.log")).toLocal8Bit() + "\n";
        c += "access_log stdio:" + path(QStringLiteral("access.log")).toLocal8Bit() + "\n";
        c += "coredump_dir " + dir.path().toLocal8Bit() + "\n";
        c += "cache deny all\ncache_mem 8 MB\n";
        c += "shutdown_lifetime 0 seconds\n";
        c += "dns_nameservers 127.0.0.1\n";
        c += "via off\nforwarded_for delete\n";
        if (auth == Auth::Basic) {
            c += "auth_param basic program /usr/lib/squid/basic_ncsa_auth "
                 + path(QStringLiteral("passwd")).toLocal8Bit() + "\n";
            c += "auth_param basic children 2 startup=1\nauth_param basic realm tavu\n";
        } else {
            c += "auth_param digest program /usr/lib/squid/digest_file_auth "
                 + path(QStringLiteral("passwd")).toLocal8Bit() + "\n";
            c += "auth_param digest children 2 startup=1\nauth_param digest realm tavu\n";
        }
        c += "acl loopback src 127.0.0.1\n";
        c += "acl known proxy_auth REQUIRED\n";
        c += "http_access deny !loopback\n";
        c += "http_access allow known\n";
        c += "http_access deny all\n";
        return c;
    }

    // basic_ncsa_auth wants crypt() hashes; digest_file_auth takes the password as it is.
    bool writePasswords()
    {
        QByteArray line = user + ':';
        if (auth == Auth::Basic) {
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-1"),
                                                      QStringLiteral("-salt"), QStringLiteral("tavutest"),
                                                      QString::fromUtf8(password)});
            if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0)
                return false;
            line += openssl.readAllStandardOutput().trimmed();
        } else {
            line += password;
        }
        return writeFile(path(QStringLiteral("passwd")), line + '\n');
    }

    // Run as root, squid works as the "proxy" user: it must be able to write its files.
    void handOverToSquidUser() const
    {
        if (::geteuid() != 0)
            return;
        const passwd *pw = ::getpwnam("proxy");
        if (!pw)
            return;
        QDir d(dir.path());
        for (const QString &name : d.entryList(QDir::Files))
            [[maybe_unused]] const int r = ::chown(d.filePath(name).toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid);
        [[maybe_unused]] const int r = ::chown(dir.path().toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid);
    }
};

SquidInstance::SquidInstance(Auth auth, QByteArray user, QByteArray password)
    : d(std::make_unique<Impl>())
{
    d->auth = auth;
    d->user = std::move(user);
    d->password = std::move(password);
}

SquidInstance::~SquidInstance()
{
    stop();
}

bool SquidInstance::available()
{
    return QFileInfo(QString::fromLatin1(binary)).isExecutable();
}

bool SquidInstance::start()
{
    stop();
    if (!available()) {
        d->error = QStringLiteral("%1 is not installed").arg(QLatin1String(binary));
        return false;
    }
    if (!d->dir.isValid() || !d->writePasswords()) {
        d->error = QStringLiteral("cannot prepare the temporary folder");
        return false;
    }
    const QString conf = d->path(QStringLiteral("squid.conf"));
    const QStringList args = {QString::fromLatin1(binary), QStringLiteral("-N"), QStringLiteral("-f"), conf};
    d->started = startOnFreePort(
        d->process, args, d->path(QStringLiteral("output.log")),
        [this, &conf](quint16 p) {
            const bool ok = writeFile(conf, d->config(p));
            d->handOverToSquidUser();
            return ok;
        },
        &d->port, &d->error);
    if (!d->started)
        d->error += QLatin1Char('\n') + log();
    return d->started;
}

void SquidInstance::stop()
{
    d->process.stop();
    d->started = false;
}

bool SquidInstance::isRunning() const
{
    return d->started && d->process.running();
}

quint16 SquidInstance::port() const
{
    return d->port;
}

QString SquidInstance::errorString() const
{
    return d->error;
}

QString SquidInstance::log() const
{
    return readText(d->path(QStringLiteral("cache.log"))) + readText(d->path(QStringLiteral("output.log")));
}

QString SquidInstance::accessLog() const
{
    return readText(d->path(QStringLiteral("access.log")));
}

/*
 * Writes configurations for nginx, tinyproxy and squid and runs each from its private folder. Each
 * start() goes the same way: stop the old process, check the binary, prepare the folder, then call
 * launch() with a callback that writes the configuration for the port being tried. The text is
 * made from the Impl fields at that moment, so settings must be in place before start(). Each
 * server is told to stay in the foreground, because one that detached would look like a child that
 * had exited.
 */
#include "RealPeers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <pwd.h>
#include <unistd.h>

namespace {

// Truncating matters on a retry, when the file still holds the configuration for the previous
// port. A short write counts as failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Quotes keep a path with spaces together as one argument. Nothing is escaped, so the path must
// not contain a double quote.
QByteArray quoted(const QString &path)
{
    return '"' + path.toLocal8Bit() + '"';
}

} // namespace

// --- nginx -----------------------------------------------------------------------------------

struct NginxInstance::Impl {
    QString root;
    // Goes into the server block word for word, so it must be complete nginx directives.
    QByteArray extra;
    // Empty means plain HTTP; this one field decides for both config() and baseUrl().
    QString certificate;
    QString key;
    QString dir; // the peer's private folder

    QString path(const QString &name) const { return dir + QLatin1Char('/') + name; }

    QByteArray config(quint16 listenPort) const
    {
        QByteArray c;
        // One process that serves by itself: no user switch, so it reads whatever we can read.
        c += "master_process off;\nworker_processes 1;\n";
        // Logs, pid file and temporary folders all go into the private folder, since nginx's
        // built-in locations may not be writable for the user running the tests.
        c += "error_log " + quoted(path(QStringLiteral("error.log"))) + " info;\n";
        c += "pid " + quoted(path(QStringLiteral("nginx.pid"))) + ";\n";
        c += "events { worker_connections 1024; }\n";
        c += "http {\n";
        c += "  access_log " + quoted(path(QStringLiteral("access.log"))) + ";\n";
        // Gives lines such as client_body_temp_path with temp/client_body. The parent folder temp
        // must exist already, and start() makes it.
        for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            c += QByteArray("  ") + kind + "_temp_path "
                 + quoted(path(QStringLiteral("temp/") + QLatin1String(kind))) + ";\n";
        c += "  types {\n"
             "    text/html html htm;\n    text/css css;\n    text/plain txt;\n"
             "    application/javascript js;\n    application/json json;\n"
             "    image/jpeg jpg jpeg;\n    image/png png;\n    image/gif gif;\n"
             "    video/x-flv flv;\n    video/mp4 mp4;\n  }\n";
        // Files with an extension not in the list above are sent with this type.
        c += "  default_type application/octet-stream;\n";
        c += "  sendfile on;\n  tcp_nodelay on;\n";
        // Generous limits, so that a test can send many requests over one connection without nginx
        // closing it.
        c += "  keepalive_timeout 65s;\n  keepalive_requests 10000;\n";
        c += "  server {\n";
        // With a certificate the only port speaks TLS, and plain HTTP is not offered beside it.
        c += "    listen 127.0.0.1:" + QByteArray::number(listenPort) + (certificate.isEmpty() ? "" : " ssl")
             + ";\n";
        if (!certificate.isEmpty()) {
            c += "    ssl_certificate " + quoted(certificate) + ";\n";
            c += "    ssl_certificate_key " + quoted(key) + ";\n";
        }
        c += "    server_name localhost;\n";
        // nginx would resolve a relative root against its prefix, the private folder, and not
        // against the test's working directory.
        c += "    root " + quoted(QFileInfo(root).absoluteFilePath()) + ";\n";
        if (!extra.isEmpty())
            c += "    " + extra + "\n";
        c += "  }\n}\n";
        return c;
    }
};

NginxInstance::NginxInstance(QString rootDir, QByteArray extraServerConfig)
    : RealPeer(QStringLiteral("error.log")), d(std::make_unique<Impl>())
{
    // The base class is built first, so the folder already exists here.
    d->dir = folder();
    d->root = std::move(rootDir);
    d->extra = std::move(extraServerConfig);
}

NginxInstance::~NginxInstance() = default;

// The files are named in the configuration at the next start(), while baseUrl() changes to https
// at once; call it before starting. Absolute paths keep them independent of nginx's prefix.
void NginxInstance::setTls(const QString &certificatePath, const QString &keyPath)
{
    d->certificate = QFileInfo(certificatePath).absoluteFilePath();
    d->key = QFileInfo(keyPath).absoluteFilePath();
}

bool NginxInstance::available()
{
    return installed(binary);
}

bool NginxInstance::start()
{
    // launch() must not find a child still running, so a second start() acts as a restart.
    stop();
    if (!checkInstalled(binary))
        return false;
    // mkpath() also succeeds when the folder is already there, as on a restart.
    if (!folderMade() || !QDir(folder()).mkpath(QStringLiteral("temp")))
        return fail(QStringLiteral("cannot create a temporary folder"));
    const QString conf = d->path(QStringLiteral("nginx.conf"));
    // -p moves the prefix into the private folder, -e catches errors from before the configuration
    // is read, and "daemon off" keeps nginx as the child being watched.
    const QStringList args = {QString::fromLatin1(binary),
                              QStringLiteral("-p"),
                              folder() + QLatin1Char('/'),
                              QStringLiteral("-e"),
                              d->path(QStringLiteral("error.log")),
                              QStringLiteral("-c"),
                              conf,
                              QStringLiteral("-g"),
                              QStringLiteral("daemon off;")};
    // May run once per attempted port, each time replacing the file. Capturing conf by reference
    // is fine because launch() calls this only before it returns.
    return launch(args, [this, &conf](quint16 p) { return writeFile(conf, d->config(p)); });
}

// The port is known only once start() has run; before that it is 0.
QString NginxInstance::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(d->certificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(port());
}

// --- tinyproxy -------------------------------------------------------------------------------

struct TinyproxyInstance::Impl {
    // Empty means the proxy asks for no login, and the password is then ignored.
    QByteArray user;
    QByteArray password;
    // Ports allowed for CONNECT in addition to 443, such as that of a local TLS server.
    QList<quint16> connectPorts;
    QString dir; // the peer's private folder

    QString path(const QString &name) const { return dir + QLatin1Char('/') + name; }

    QByteArray config(quint16 listenPort) const
    {
        QByteArray c;
        c += "Port " + QByteArray::number(listenPort) + "\n";
        // Listening on loopback and allowing loopback clients keeps other machines out.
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
    : RealPeer(QStringLiteral("tinyproxy.log")), d(std::make_unique<Impl>())
{
    d->dir = folder();
    d->user = std::move(user);
    d->password = std::move(password);
}

TinyproxyInstance::~TinyproxyInstance() = default;

// Takes effect at the next start(), when the configuration is written again.
void TinyproxyInstance::allowConnectPort(quint16 port)
{
    d->connectPorts.append(port);
}

bool TinyproxyInstance::available()
{
    return installed(binary);
}

bool TinyproxyInstance::start()
{
    stop();
    if (!checkInstalled(binary))
        return false;
    if (!folderMade())
        return fail(QStringLiteral("cannot create a temporary folder"));
    const QString conf = d->path(QStringLiteral("tinyproxy.conf"));
    // -d keeps tinyproxy in the foreground.
    const QStringList args = {QString::fromLatin1(binary), QStringLiteral("-d"), QStringLiteral("-c"), conf};
    return launch(args, [this, &conf](quint16 p) { return writeFile(conf, d->config(p)); });
}

// --- squid -----------------------------------------------------------------------------------

struct SquidInstance::Impl {
    Auth auth = Auth::Basic;
    QByteArray user;
    QByteArray password;
    QString dir; // the peer's private folder

    QString path(const QString &name) const { return dir + QLatin1Char('/') + name; }

    QByteArray config(quint16 listenPort) const
    {
        QByteArray c;
        c += "http_port 127.0.0.1:" + QByteArray::number(listenPort) + "\n";
        c += "pid_filename " + path(QStringLiteral("squid.pid")).toLocal8Bit() + "\n";
        c += "cache_log " + path(QStringLiteral("cache.log")).toLocal8Bit() + "\n";
        c += "access_log stdio:" + path(QStringLiteral("access.log")).toLocal8Bit() + "\n";
        c += "coredump_dir " + dir.toLocal8Bit() + "\n";
        // Nothing is stored, so a repeated request reaches the origin server again.
        c += "cache deny all\ncache_mem 8 MB\n";
        // Otherwise squid would wait for open connections after SIGTERM, perhaps past the time
        // stop() grants before it kills.
        c += "shutdown_lifetime 0 seconds\n";
        // Name lookups go to loopback, not to the machine's own resolvers.
        c += "dns_nameservers 127.0.0.1\n";
        // Keeps squid from adding Via and X-Forwarded-For to the requests it passes on.
        c += "via off\nforwarded_for delete\n";
        if (auth == Auth::Basic) {
            // The helper must match the form writePasswords() gave the file: a hash for Basic, the
            // plain password for Digest.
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
        // The first matching rule decides. Other machines are refused before any login is asked
        // for, a loopback client must log in, and the last rule refuses whatever is left.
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
            // The fixed salt gives the same hash for the same password on every run.
            openssl.start(QStringLiteral("openssl"),
                          {QStringLiteral("passwd"), QStringLiteral("-1"), QStringLiteral("-salt"),
                           QStringLiteral("tavutest"), QString::fromUtf8(password)});
            // Also covers a missing openssl, since waiting for a process that did not start
            // returns false; start() then fails.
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
        // Where no such user exists, the files keep their owner.
        const passwd *pw = ::getpwnam("proxy");
        if (!pw)
            return;
        QDir d(dir);
        for (const QString &name : d.entryList(QDir::Files))
            [[maybe_unused]] const int r = ::chown(d.filePath(name).toLocal8Bit().constData(), pw->pw_uid,
                                                   pw->pw_gid);
        // The folder itself must change hands too, because squid creates its logs and pid file in
        // it.
        [[maybe_unused]] const int r = ::chown(dir.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid);
    }
};

SquidInstance::SquidInstance(Auth auth, QByteArray user, QByteArray password)
    : RealPeer(QStringLiteral("cache.log")), d(std::make_unique<Impl>())
{
    d->dir = folder();
    d->auth = auth;
    d->user = std::move(user);
    d->password = std::move(password);
}

SquidInstance::~SquidInstance() = default;

bool SquidInstance::available()
{
    return installed(binary);
}

bool SquidInstance::start()
{
    stop();
    if (!checkInstalled(binary))
        return false;
    // The order counts: the password file is written into the folder. It does not depend on the
    // port, so once per start is enough.
    if (!folderMade() || !d->writePasswords())
        return fail(QStringLiteral("cannot prepare the temporary folder"));
    const QString conf = d->path(QStringLiteral("squid.conf"));
    // -N keeps squid in the foreground.
    const QStringList args = {QString::fromLatin1(binary), QStringLiteral("-N"), QStringLiteral("-f"), conf};
    return launch(args, [this, &conf](quint16 p) {
        const bool ok = writeFile(conf, d->config(p));
        // Comes after the write, so that the new configuration file is handed over as well, and
        // before the launch, when squid needs it. Its outcome does not affect the result.
        d->handOverToSquidUser();
        return ok;
    });
}

// Empty until squid has written something; still readable after stop().
QString SquidInstance::accessLog() const
{
    return readText(QStringLiteral("access.log"));
}

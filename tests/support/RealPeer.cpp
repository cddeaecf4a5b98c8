/*
 * Holds everything a peer needs in one Host object: the folder, the process, its port and the last
 * error. A derived peer prepares its files in the folder, then calls launch(), which picks the
 * port and starts the server. The folder lives as long as the object, so logs can still be read
 * after stop().
 */
#include "RealPeer.h"

#include "PeerProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

// The process is declared after the folder, so that it is stopped before the folder goes.
struct RealPeer::Host {
    QString logName;
    QTemporaryDir dir;
    PeerProcess process;
    quint16 port = 0;
    bool started = false;
    QString error;
};

RealPeer::RealPeer(const QString &logName) : m_host(std::make_unique<Host>())
{
    m_host->logName = logName;
}

RealPeer::~RealPeer()
{
    stop();
}

// Harmless to repeat. The port and the error text keep their last values.
void RealPeer::stop()
{
    m_host->process.stop();
    m_host->started = false;
}

bool RealPeer::isRunning() const
{
    return m_host->started && m_host->process.running();
}

quint16 RealPeer::port() const
{
    return m_host->port;
}

// Meaningful after a failed start; a later success does not clear it.
QString RealPeer::errorString() const
{
    return m_host->error;
}

// A file that does not exist yet adds nothing, so this works at any time.
QString RealPeer::log() const
{
    return readText(m_host->logName) + readText(QStringLiteral("output.log"));
}

bool RealPeer::installed(const char *binary)
{
    // Looks at the given path itself; PATH is not searched.
    return QFileInfo(QString::fromLatin1(binary)).isExecutable();
}

QString RealPeer::folder() const
{
    return m_host->dir.path();
}

QString RealPeer::filePath(const QString &name) const
{
    return m_host->dir.filePath(name);
}

QString RealPeer::readText(const QString &name) const
{
    QFile f(filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

bool RealPeer::folderMade() const
{
    return m_host->dir.isValid();
}

bool RealPeer::fail(const QString &error)
{
    m_host->error = error;
    return false;
}

bool RealPeer::checkInstalled(const char *binary)
{
    return installed(binary) || fail(QStringLiteral("%1 is not installed").arg(QLatin1String(binary)));
}

bool RealPeer::launch(const QStringList &args, const std::function<bool(quint16)> &writeConfig)
{
    // port and error are written straight into the host, so port() gives the port of the last
    // attempt even when it failed.
    m_host->started = startOnFreePort(m_host->process, args, filePath(QStringLiteral("output.log")),
                                      writeConfig, &m_host->port, &m_host->error);
    if (!m_host->started)
        m_host->error += QLatin1Char('\n') + log();
    return m_host->started;
}

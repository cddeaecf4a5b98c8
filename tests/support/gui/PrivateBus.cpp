/*
 * Runs a dbus-daemon as a child process and hands out named connections to it. start() writes the
 * configuration, launches the daemon and reads back the address it chose; connect() and hasOwner()
 * use that address, so start() must succeed first. Names given to connect() are remembered for the
 * destructor, which drops the connections before it stops the daemon.
 */
#include "PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QFile>

PrivateBus::~PrivateBus()
{
    // Qt keeps named connections in a process-wide table, where they would outlast this object.
    for (const QString &name : std::as_const(m_connections))
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        // The daemon gets five seconds to end on SIGTERM before it is killed.
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }
}

bool PrivateBus::start(QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // No <servicedir>: a call to a name no one owns fails at once instead of starting, say,
    // the machine's notification server.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write ") + config;
        return false;
    }
    file.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>\n")
            .arg(m_dir.path())
            .toUtf8());
    // Closing flushes the text to the file before the daemon reads it.
    file.close();

    // With --nofork the daemon stays this QProcess's own child and can be stopped later; the
    // address comes on standard output, descriptor 1.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(10000)) {
        *error = QStringLiteral("dbus-daemon does not start (scripts/setup installs dbus-daemon): ")
                 + m_daemon.errorString();
        return false;
    }
    // Output can arrive in pieces, so this waits for a whole line.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(10000)) {
            *error = QStringLiteral("dbus-daemon printed no address: ")
                     + QString::fromLocal8Bit(m_daemon.readAllStandardError());
            return false;
        }
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    m_connections << name;
    return QDBusConnection::connectToBus(m_address, name);
}

bool PrivateBus::hasOwner(const QString &service)
{
    QDBusConnection bus = connect(QStringLiteral("owner-check"));
    // bus.interface() is null without a connection, which counts as no owner.
    return bus.interface() && bus.interface()->isServiceRegistered(service).value();
}

#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A session bus of the test's own: dbus-daemon on a socket in a temporary folder, with no
// service activation (nothing on the machine starts by itself on it). Stopped by the destructor.
class PrivateBus final {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon; false and a reason when it cannot.
    bool start(QString *error);
    QString address() const { return m_address; }
    // A new connection to the bus under its own name (one for the program, one for the
    // stand-in services, ...).
    QDBusConnection connect(const QString &name);
    // Whether some connection owns the well-known name.
    bool hasOwner(const QString &service);

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

#pragma once

#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

// The accessibility bus of a desktop with a screen reader, on a session bus of the test's own:
// at-spi-bus-launcher starts the bus and the registry, and says that a screen reader runs, so
// that programs on the session bus expose their tree there. Stopped by the destructor.
class AccessibilityBus final {
public:
    AccessibilityBus() = default;
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;

    // Empty when the launcher is installed; otherwise why the test cannot run.
    static QString unavailableReason();
    // Starts the launcher on the session bus at sessionAddress; false and a reason on failure.
    bool start(const QString &sessionAddress, QString *error);
    QString address() const { return m_address; }

private:
    QTemporaryDir m_runtime; // the launcher's sockets, removed with the test
    QProcess m_launcher;
    QString m_address;
};

// One object of an application's tree as a screen reader reads it.
struct AccessibleNode {
    QString service;
    QString path;
    QString role; // AT-SPI's role name, e.g. "push button"
    QString name;
    quint64 states = 0; // bit n is AT-SPI state n
    int depth = 0;      // 0: the application's top-level objects

    bool focused() const { return states & (quint64(1) << 12); }
    QString describe() const;
};

// Reads the tree of applications from the registry, over the accessibility bus.
class AtSpiReader final {
public:
    bool connect(const QString &address, QString *error);
    // The objects of the application called name, depth first below its root; empty when the
    // registry does not list it (yet).
    QList<AccessibleNode> tree(const QString &name) const;
    // Where the object is on the screen.
    QRect extents(const AccessibleNode &node) const;

private:
    struct Child {
        QString service;
        QString path;
    };
    QList<Child> children(const QString &service, const QString &path) const;
    AccessibleNode read(const Child &at, int depth) const;
    void walk(const Child &at, int depth, QList<AccessibleNode> &into) const;

    QDBusConnection m_bus{QString()};
};

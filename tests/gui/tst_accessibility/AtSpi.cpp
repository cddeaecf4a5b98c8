/*
 * Plays the part of a screen reader over blocking D-Bus calls. One half launches the accessibility
 * bus against a given session bus, waits until it hands out its address and switches the screen
 * reader flag on. The other half connects to that address and copies an application's objects into
 * a flat list. The order is start(), then connect() with the resulting address, then tree(), whose
 * nodes carry the service and path that extents() needs. Failed reads give empty values instead of
 * errors, so callers can simply poll.
 */
#include "AtSpi.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

namespace {

const QString kLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
// Milliseconds for one call, not for a whole walk, which makes several calls per object.
constexpr int kCallMs = 5000;

QDBusMessage call(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &method, const QVariantList &args = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, kCallMs);
}

// Guards the constFirst() calls below: an error, a timeout or a reply without values counts as no
// reply.
bool isReply(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

} // namespace

AccessibilityBus::~AccessibilityBus()
{
    // Runs before the members are destroyed, so the launcher has its runtime directory until it
    // has been told to stop.
    if (m_launcher.state() != QProcess::NotRunning) {
        // The launcher takes its bus and the registry down with it.
        m_launcher.terminate();
        if (!m_launcher.waitForFinished(10000)) {
            m_launcher.kill();
            m_launcher.waitForFinished(10000);
        }
    }
}

QString AccessibilityBus::unavailableReason()
{
    return QFileInfo(kLauncher).isExecutable()
               ? QString()
               : kLauncher + QStringLiteral(" is missing (scripts/setup installs at-spi2-core)");
}

bool AccessibilityBus::start(const QString &sessionAddress, QString *error)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionAddress);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    // The reader's switch below lives in memory, not in the user's settings.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    m_launcher.setProcessEnvironment(env);
    m_launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_launcher.start(kLauncher, {QStringLiteral("--launch-immediately")});
    if (!m_launcher.waitForStarted(10000)) {
        *error = QStringLiteral("at-spi-bus-launcher does not start: ") + m_launcher.errorString();
        return false;
    }

    QDBusConnection session = QDBusConnection::connectToBus(sessionAddress, QStringLiteral("atspi-setup"));
    const QString busPath = QStringLiteral("/org/a11y/bus");
    // Checked only after a call has returned, so a call begun just before 20 s can stretch the
    // wait to about 25 s.
    const QDeadlineTimer deadline(20000);
    QDBusMessage reply;
    // The service may not be on the bus yet, so errors are retried every 50 ms; a launcher that
    // has exited ends the wait early.
    do {
        reply = call(session, QStringLiteral("org.a11y.Bus"), busPath, QStringLiteral("org.a11y.Bus"),
                     QStringLiteral("GetAddress"));
        if (isReply(reply))
            break;
        QThread::msleep(50);
    } while (!deadline.hasExpired() && m_launcher.state() == QProcess::Running);
    if (!isReply(reply)) {
        *error = QStringLiteral("the accessibility bus did not come: ") + reply.errorMessage();
        return false;
    }
    m_address = reply.arguments().constFirst().toString();

    // What a screen reader sets when it starts; programs turn their tree on when they see it.
    const QDBusMessage set = call(session, QStringLiteral("org.a11y.Bus"), busPath,
                                  QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                                  {QStringLiteral("org.a11y.Status"), QStringLiteral("ScreenReaderEnabled"),
                                   QVariant::fromValue(QDBusVariant(true))});
    QDBusConnection::disconnectFromBus(QStringLiteral("atspi-setup"));
    // Set returns no values, so isReply() would take its success for a failure; only the message
    // type counts here.
    if (set.type() != QDBusMessage::ReplyMessage) {
        *error = QStringLiteral("the screen reader could not be announced: ") + set.errorMessage();
        return false;
    }
    return true;
}

QString AccessibleNode::describe() const
{
    // At depth 2 a focused button gives four spaces, then: push button "Save" [focused]. All four
    // values go into one arg() call, so a "%1" inside a name stays as it is.
    return QStringLiteral("%1%2 \"%3\"%4")
        .arg(QString(depth * 2, QLatin1Char(' ')), role, name, focused() ? QStringLiteral(" [focused]") : QString());
}

bool AtSpiReader::connect(const QString &address, QString *error)
{
    m_bus = QDBusConnection::connectToBus(address, QStringLiteral("atspi-reader"));
    if (!m_bus.isConnected())
        *error = QStringLiteral("cannot connect to the accessibility bus: ") + m_bus.lastError().message();
    return m_bus.isConnected();
}

QList<AtSpiReader::Child> AtSpiReader::children(const QString &service, const QString &path) const
{
    QList<Child> found;
    const QDBusMessage reply = call(m_bus, service, path, kAccessible, QStringLiteral("GetChildren"));
    // An object that has gone away looks like one without children, and walk() carries on with its
    // siblings.
    if (!isReply(reply))
        return found;
    const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        Child child;
        QDBusObjectPath childPath;
        list.beginStructure();
        // A child names its own service as well as its path, so both must be kept to address it
        // later.
        list >> child.service >> childPath;
        list.endStructure();
        child.path = childPath.path();
        found.append(child);
    }
    list.endArray();
    return found;
}

// Makes three round trips. A failed one leaves its field at the default, so a node always comes
// back.
AccessibleNode AtSpiReader::read(const Child &at, int depth) const
{
    AccessibleNode node;
    node.service = at.service;
    node.path = at.path;
    node.depth = depth;
    const QDBusMessage name = call(m_bus, at.service, at.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("Get"), {kAccessible, QStringLiteral("Name")});
    if (isReply(name))
        node.name = name.arguments().constFirst().value<QDBusVariant>().variant().toString();
    const QDBusMessage role = call(m_bus, at.service, at.path, kAccessible, QStringLiteral("GetRoleName"));
    if (isReply(role))
        node.role = role.arguments().constFirst().toString();
    const QDBusMessage state = call(m_bus, at.service, at.path, kAccessible, QStringLiteral("GetState"));
    if (isReply(state)) {
        const QList<uint> words = qdbus_cast<QList<uint>>(state.arguments().constFirst());
        // The states come as 32-bit words, lowest first: bit 1 of word 1 becomes bit 33. The cast
        // must precede the shift, and a third word would not fit in 64 bits.
        for (qsizetype i = 0; i < words.size() && i < 2; ++i)
            node.states |= quint64(words.at(i)) << (32 * i);
    }
    return node;
}

void AtSpiReader::walk(const Child &at, int depth, QList<AccessibleNode> &into) const
{
    // The parent goes in before its children, so list order together with depth is enough to
    // rebuild the tree.
    into.append(read(at, depth));
    for (const Child &child : children(at.service, at.path))
        walk(child, depth + 1, into);
}

QList<AccessibleNode> AtSpiReader::tree(const QString &name) const
{
    QList<AccessibleNode> nodes;
    for (const Child &app : children(kRegistry, kRootPath)) {
        // Only the name matters here; the depth of -1 goes away with the temporary node.
        if (read(app, -1).name != name)
            continue;
        // The application object itself is left out, and its direct children start at depth 0.
        for (const Child &top : children(app.service, app.path))
            walk(top, 0, nodes);
        // The first application with this name wins; later ones with the same name are not read.
        break;
    }
    return nodes;
}

QRect AtSpiReader::extents(const AccessibleNode &node) const
{
    // Screen coordinates (ATSPI_COORD_TYPE_SCREEN).
    const QDBusMessage reply = call(m_bus, node.service, node.path, QStringLiteral("org.a11y.atspi.Component"),
                                    QStringLiteral("GetExtents"), {QVariant::fromValue(uint(0))});
    // A null rectangle means that the position could not be read, for instance because the object
    // lacks the Component interface.
    if (!isReply(reply))
        return {};
    int x = 0, y = 0, w = 0, h = 0;
    const QDBusArgument box = reply.arguments().constFirst().value<QDBusArgument>();
    box.beginStructure();
    box >> x >> y >> w >> h;
    box.endStructure();
    return QRect(x, y, w, h);
}

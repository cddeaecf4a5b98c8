/*
 * Plays the desktop's side of three D-Bus interfaces and appends what arrives to public lists that
 * a test can inspect. The two services are called by the program once registerOn() has exported
 * them, while the listener only receives broadcast signals after listenOn(). Incoming calls and
 * signals are delivered through Qt's event loop.
 */
#include "FakeDesktop.h"

#include <QDBusMessage>

// The object is exported before the name is claimed, so a client that sees the name finds the
// object already there.
bool FakeFileManager::registerOn(QDBusConnection bus)
{
    return bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                              QDBusConnection::ExportAllSlots)
           && bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
}

void FakeFileManager::ShowItems(const QStringList &uris, const QString &startupId)
{
    // Recorded before the mode is looked at, so failed and unanswered calls are listed too. In
    // Answer mode, QtDBus sends the empty reply when the slot returns.
    calls.append({uris, startupId});
    if (m_mode == Mode::Fail)
        sendErrorReply(QDBusError::Failed, QStringLiteral("cannot show that"));
    else if (m_mode == Mode::Silent)
        setDelayedReply(true); // and never answers
}

bool FakeNotifications::registerOn(QDBusConnection bus)
{
    // Kept for invokeAction(), which has no usable connection until this has run.
    m_bus = bus;
    return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                              QDBusConnection::ExportAllSlots)
           && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

void FakeNotifications::invokeAction(uint id, const QString &actionKey)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    signal << id << actionKey;
    m_bus.send(signal);
}

QStringList FakeNotifications::GetCapabilities()
{
    return m_capabilities;
}

uint FakeNotifications::Notify(const QString &appName, uint replacesId, const QString &icon,
                               const QString &summary, const QString &body, const QStringList &actions,
                               const QVariantMap &hints, int timeout)
{
    calls.append({appName, replacesId, icon, summary, body, actions, hints, timeout});
    // The counter starts at 41, so the first id is 42. A call with a replacesId also gets a new
    // id.
    ids.append(++m_nextId);
    return m_nextId;
}

void FakeNotifications::CloseNotification(uint)
{
}

QString FakeNotifications::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    // QtDBus puts the return value first in the reply, followed by the reference parameters in
    // order.
    return QStringLiteral("stand-in");
}

bool LauncherListener::listenOn(QDBusConnection bus)
{
    m_clock.start();
    // The empty service and path match any sender and any object path.
    return bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                       QStringLiteral("Update"), this, SLOT(update(QString, QVariantMap)));
}

void LauncherListener::update(const QString &appUri, const QVariantMap &properties)
{
    updates.append({appUri, properties, m_clock.elapsed()});
}

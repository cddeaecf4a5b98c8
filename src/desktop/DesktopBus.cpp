#include "desktop/DesktopBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QVariantMap>

namespace {

const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kLauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");
// Any object path will do for the signal; docks listen to the interface.
const QString kLauncherPath = QStringLiteral("/com/canonical/unity/launcherentry/TavuVDL");
const QString kOpenFolderAction = QStringLiteral("open-folder");

// Runs handle with the finished call on the bus's reply, whatever becomes of it.
void whenFinished(const QDBusPendingCall &call, QObject *context,
                  std::function<void(const QDBusPendingCall &)> handle)
{
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, handle = std::move(handle)] {
                         watcher->deleteLater();
                         handle(*watcher);
                     });
}

} // namespace

DesktopBus::DesktopBus(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
}

QDBusConnection DesktopBus::sessionBus()
{
    return QDBusConnection::sessionBus();
}

QString DesktopBus::desktopFileId()
{
    return QGuiApplication::desktopFileName();
}

void DesktopBus::showItems(const QString &filePath, std::function<void(bool)> done)
{
    if (!m_bus.isConnected()) {
        done(false); // no bus at all: the caller goes on at once, as without this class
        return;
    }
    // The file's URI made by Qt: every character that needs it is percent-encoded.
    const QString uri = QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath,
                                                       kFileManagerService, QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    whenFinished(m_bus.asyncCall(call, kCallTimeoutMs), this,
                 [done](const QDBusPendingCall &reply) { done(!reply.isError()); });
}

void DesktopBus::notify(const DesktopNotice &notice)
{
    if (!m_bus.isConnected())
        return;
    if (!m_listening) {
        m_listening = true;
        // No sender in the match: naming the service would make Qt ask the bus for its owner
        // with a blocking call. The handlers compare each signal's sender with the server that
        // showed the notice instead.
        m_bus.connect(QString(), kNotifyPath, kNotifyService, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        m_bus.connect(QString(), kNotifyPath, kNotifyService, QStringLiteral("NotificationClosed"), this,
                      SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
    }
    // Asked each time: the server may have been replaced since the last notice. The calls go
    // to the unique name that owns the service now, so that the notice's signals can be told
    // from anyone else's (a method return does not always say who sent it).
    QDBusMessage owner = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService,
                                                        QStringLiteral("GetNameOwner"));
    owner << kNotifyService;
    whenFinished(m_bus.asyncCall(owner, kCallTimeoutMs), this, [this, notice](const QDBusPendingCall &call) {
        const QDBusPendingReply<QString> reply = call;
        if (reply.isError() || reply.value().isEmpty())
            return; // no notification server: nothing, silently
        const QString server = reply.value();
        const QDBusMessage capabilities = QDBusMessage::createMethodCall(server, kNotifyPath, kNotifyService,
                                                                         QStringLiteral("GetCapabilities"));
        whenFinished(m_bus.asyncCall(capabilities, kCallTimeoutMs), this,
                     [this, notice, server](const QDBusPendingCall &call) {
                         const QDBusPendingReply<QStringList> reply = call;
                         if (!reply.isError())
                             sendNotification(notice, reply.value(), server);
                     });
    });
}

void DesktopBus::sendNotification(const DesktopNotice &notice, const QStringList &capabilities,
                                  const QString &server)
{
    // A server with "body-markup" reads the body as markup; outside text must stay text.
    const QString body = capabilities.contains(QStringLiteral("body-markup")) ? notice.body.toHtmlEscaped()
                                                                              : notice.body;
    QStringList actions;
    if (capabilities.contains(QStringLiteral("actions")) && !notice.filePath.isEmpty())
        actions << kOpenFolderAction << QStringLiteral("打开文件夹");
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopFileId());
    hints.insert(QStringLiteral("category"),
                 notice.failed ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete"));

    QDBusMessage call = QDBusMessage::createMethodCall(server, kNotifyPath, kNotifyService,
                                                       QStringLiteral("Notify"));
    call << QGuiApplication::applicationDisplayName() << uint(0) << QStringLiteral("tavuvdl")
         << notice.summary << body << actions << hints << int(-1);
    const QString filePath = notice.filePath;
    whenFinished(m_bus.asyncCall(call, kCallTimeoutMs), this,
                 [this, filePath, server](const QDBusPendingCall &call) {
                     const QDBusPendingReply<uint> reply = call;
                     if (!reply.isError() && !filePath.isEmpty())
                         m_notices.insert(reply.value(), {filePath, server});
                 });
}

void DesktopBus::onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &signal)
{
    // Any client of the bus may send this signal, and the server sends it to all of them: only
    // our own notices count, only from the server that shows them, and each one once.
    const auto it = m_notices.constFind(id);
    if (it == m_notices.cend() || it->server != signal.service() || actionKey != kOpenFolderAction)
        return;
    const QString filePath = it->filePath;
    m_notices.erase(it);
    emit openFolderRequested(filePath);
}

void DesktopBus::onNotificationClosed(uint id, uint, const QDBusMessage &signal)
{
    const auto it = m_notices.constFind(id);
    if (it != m_notices.cend() && it->server == signal.service())
        m_notices.erase(it);
}

void DesktopBus::updateLauncher(double progress, bool progressVisible, bool urgent)
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(kLauncherPath, kLauncherInterface,
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), qBound(0.0, progress, 1.0));
    properties.insert(QStringLiteral("progress-visible"), progressVisible);
    properties.insert(QStringLiteral("urgent"), urgent);
    signal << QStringLiteral("application://%1.desktop").arg(desktopFileId()) << properties;
    m_bus.send(signal);
}

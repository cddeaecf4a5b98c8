#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// Stand-ins for what a desktop offers on the session bus. Each records what it was sent.

struct ShowItemsCall {
    QStringList uris;
    QString startupId;
};

// org.freedesktop.FileManager1. Mode says how it answers ShowItems.
class FakeFileManager final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    enum class Mode { Answer, Fail, Silent };
    explicit FakeFileManager(Mode mode = Mode::Answer) : m_mode(mode) {}
    bool registerOn(QDBusConnection bus);

    QList<ShowItemsCall> calls;

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId);

private:
    Mode m_mode;
};

struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// org.freedesktop.Notifications, offering the capabilities given.
class FakeNotifications final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit FakeNotifications(const QStringList &capabilities) : m_capabilities(capabilities) {}
    bool registerOn(QDBusConnection bus);
    // The user presses the button actionKey of notification id.
    void invokeAction(uint id, const QString &actionKey);

    QList<NotifyCall> calls;
    QList<uint> ids; // what Notify answered, in order

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

private:
    QStringList m_capabilities;
    QDBusConnection m_bus{QString()};
    uint m_nextId = 41;
};

struct LauncherUpdate {
    QString appUri;
    QVariantMap properties;
    qint64 atMs = 0; // since the listener started
};

// Listens to com.canonical.Unity.LauncherEntry Update signals, as a dock does.
class LauncherListener final : public QObject {
    Q_OBJECT

public:
    bool listenOn(QDBusConnection bus);
    QList<LauncherUpdate> updates;

private slots:
    void update(const QString &appUri, const QVariantMap &properties);

private:
    QElapsedTimer m_clock;
};

#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

// What a notice says about a download that has ended.
struct DesktopNotice {
    QString summary; // the video's file name
    QString body;    // the outcome, plain text
    bool failed = false;
    QString filePath; // the saved file, for the "打开文件夹" action
};

// The program's one way onto the session bus: the file manager (FileManager1), desktop
// notifications (Notifications) and the launcher entry (Unity LauncherEntry). Every call is
// asynchronous, so a silent or hung peer never holds up the window. Without a bus, or with no
// one answering, nothing happens, except that showItems reports failure so that the caller
// can fall back. The bus is given, so that a test can hand it a private one.
class DesktopBus final : public QObject {
    Q_OBJECT

public:
    explicit DesktopBus(const QDBusConnection &bus, QObject *parent = nullptr);
    // The user's session bus; not connected where there is none.
    static QDBusConnection sessionBus();

    bool isConnected() const { return m_bus.isConnected(); }

    // Asks the file manager to show the file selected in its folder. done runs once, on this
    // thread, with true when the file manager took the request: at once without a bus, else
    // when the answer (or the time limit) comes.
    void showItems(const QString &filePath, std::function<void(bool shown)> done);

    // A desktop notification, with an "打开文件夹" button where the server offers actions.
    void notify(const DesktopNotice &notice);

    // The Unity launcher entry of this program's desktop file: progress from 0 to 1 and
    // whether it is shown, and whether the entry asks for attention.
    void updateLauncher(double progress, bool progressVisible, bool urgent);

    // How long a call may go unanswered before it counts as failed.
    static constexpr int kCallTimeoutMs = 3000;

signals:
    // The user pressed "打开文件夹" on one of our notifications.
    void openFolderRequested(const QString &filePath);

private slots:
    void onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &signal);
    void onNotificationClosed(uint id, uint reason, const QDBusMessage &signal);

private:
    void sendNotification(const DesktopNotice &notice, const QStringList &capabilities,
                          const QString &server);
    static QString desktopFileId();

    QDBusConnection m_bus;
    // Our notifications still shown: their files, and the unique bus name of the server that
    // showed them, the only one whose signals about them count.
    struct ShownNotice {
        QString filePath;
        QString server;
    };
    QHash<uint, ShownNotice> m_notices;
    bool m_listening = false;
};

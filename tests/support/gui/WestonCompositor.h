#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A Wayland compositor of the test's own: weston with its own runtime folder and socket.
// Headless, it needs nothing; nested in the X display (DISPLAY), it has a seat, so keys typed
// into its window with xdotool reach the focused Wayland client. Stopped by the destructor.
class WestonCompositor final {
public:
    enum class Backend { Headless, X11 };

    WestonCompositor() = default;
    ~WestonCompositor();
    WestonCompositor(const WestonCompositor &) = delete;
    WestonCompositor &operator=(const WestonCompositor &) = delete;

    // Empty when weston and Qt's Wayland platform plugin are installed; otherwise why not.
    static QString unavailableReason();

    bool start(Backend backend, QString *error);
    bool isRunning() const { return m_weston.state() == QProcess::Running; }
    qint64 pid() const { return m_weston.processId(); }
    QString runtimeDir() const { return m_runtime.path(); }
    QString socketName() const { return m_socket; }
    // WAYLAND_DISPLAY for clients that keep another XDG_RUNTIME_DIR.
    QString socketPath() const { return m_runtime.filePath(m_socket); }
    // Everything it has printed so far.
    QString output();

private:
    QTemporaryDir m_runtime;
    QProcess m_weston;
    QByteArray m_output;
    const QString m_socket = QStringLiteral("tavu-wayland-test");
};

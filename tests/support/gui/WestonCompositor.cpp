/*
 * Starts weston as a child process and reports it ready once its socket file exists.
 * unavailableReason() needs no object, so it can be asked before one is made. The runtime folder
 * and the fixed socket name together give socketPath(), the file start() waits for. What weston
 * prints is gathered by output(), which also supplies the text for a failed wait.
 */
#include "WestonCompositor.h"

#include "EndProcess.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QThread>

WestonCompositor::~WestonCompositor()
{
    // This comes before m_runtime is destroyed and takes its folder, with the socket in it, away.
    endProcess(m_weston);
}

QString WestonCompositor::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty())
        return QStringLiteral("weston is not installed (scripts/setup installs it)");
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath)
                           + QStringLiteral("/platforms/libqwayland-generic.so");
    if (!QFileInfo::exists(plugin))
        return QStringLiteral(
            "Qt's Wayland platform plugin is not installed (qt6-wayland; scripts/setup installs it)");
    return {};
}

bool WestonCompositor::start(Backend backend, QString *error)
{
    if (!m_runtime.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    QFile::setPermissions(m_runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    // A value inherited from a Wayland desktop would name that desktop's compositor, not this one.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_weston.setProcessEnvironment(env);
    m_weston.setProcessChannelMode(QProcess::MergedChannels);
    // No weston.ini: whatever the user running the tests has configured is not the test's.
    QStringList args{QStringLiteral("--no-config"), QStringLiteral("--socket=") + m_socket, QStringLiteral("--idle-time=0"),
                     QStringLiteral("--width=1024"), QStringLiteral("--height=768")};
    if (backend == Backend::Headless)
        args << QStringLiteral("--backend=headless-backend.so");
    else // the X server's GL may be missing; pixman draws in memory. The kiosk shell gives the
         // keyboard back to the window when its dialog closes.
        args << QStringLiteral("--backend=x11-backend.so") << QStringLiteral("--use-pixman")
             << QStringLiteral("--shell=kiosk-shell.so");
    m_weston.start(QStringLiteral("weston"), args);
    if (!m_weston.waitForStarted(10000)) {
        *error = QStringLiteral("weston does not start: ") + m_weston.errorString();
        return false;
    }
    const QDeadlineTimer deadline(20000);
    // A started process is not yet a usable one: clients can connect only once the socket is
    // there. If weston exits early, the wait ends without using up the 20 seconds.
    while (!QFileInfo::exists(socketPath())) {
        if (deadline.hasExpired() || m_weston.state() == QProcess::NotRunning) {
            *error = QStringLiteral("weston made no socket:\n") + output();
            return false;
        }
        // Waiting on the process, unlike a plain sleep, lets QProcess notice weston's output and
        // its end while no event loop runs.
        m_weston.waitForReadyRead(100);
    }
    return true;
}

QString WestonCompositor::output()
{
    // Reading drains the process's buffer, so earlier text is kept in m_output.
    m_output += m_weston.readAll();
    return QString::fromUtf8(m_output);
}

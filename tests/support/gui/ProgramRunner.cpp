/*
 * Lays out a throwaway home, work and runtime folder, launches the program there with a controlled
 * environment and lets a test watch it from outside. prepare() comes first: it creates the folders
 * that start() points the environment at, and settles the executable and the settings file.
 * setArguments() and setTrustFile() store values that start() reads. m_installed decides both
 * where the executable is and where its settings go.
 */
#include "ProgramRunner.h"

#include "ProxyEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

ProgramRunner::~ProgramRunner()
{
    // The program should be gone before m_root, destroyed after this body, removes the folders it
    // works in.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString ProgramRunner::programPath() const
{
    // For an installed program this is empty until prepare() has stored the path.
    return m_installed ? m_installedPath : m_root.filePath(QStringLiteral("program/TavuVDL"));
}

QString ProgramRunner::configHome() const
{
    return m_root.filePath(QStringLiteral("home/.config"));
}

QString ProgramRunner::settingsPath() const
{
    return m_installed ? configHome() + QStringLiteral("/TavuVDL/TavuVDL.ini")
                       : m_root.filePath(QStringLiteral("program/TavuVDL.ini"));
}

QString ProgramRunner::workDir() const
{
    return m_root.filePath(QStringLiteral("work"));
}

bool ProgramRunner::prepare(const QString &binary, quint16 proxyPort, QString *error)
{
    if (!m_root.isValid()) {
        *error = QStringLiteral("no temporary folder: %1").arg(m_root.errorString());
        return false;
    }
    QDir root(m_root.path());
    // mkpath() also makes the parents, so home itself needs no entry.
    for (const char *dir :
         {"program", "work", "home/.config", "home/.local/share", "home/.cache", "runtime"}) {
        if (!root.mkpath(QString::fromLatin1(dir))) {
            *error = QStringLiteral("cannot create %1").arg(root.filePath(QString::fromLatin1(dir)));
            return false;
        }
    }
    // The XDG rules want the runtime folder open to its owner alone (mode 0700).
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    if (m_installed) {
        m_installedPath = binary;
        if (!QFileInfo(binary).isExecutable()) {
            *error = QStringLiteral("%1 is not an installed program").arg(binary);
            return false;
        }
    } else {
        const QString copy = programPath();
        // QFile::copy() refuses to overwrite, so a second prepare() for a build fails here. The
        // execute bit is added in case the binary's own permissions lack it.
        if (!QFile::copy(binary, copy)
            || !QFile::setPermissions(copy, QFile::permissions(binary) | QFileDevice::ExeOwner)) {
            *error = QStringLiteral("cannot copy %1 to %2").arg(binary, copy);
            return false;
        }
        // A built program's banner module goes with it: a copy finds it beside itself. (An
        // installed program's copy finds the installed module.)
        const QString module = QFileInfo(binary).absolutePath() + QStringLiteral("/tavubanner.so");
        const QString moduleCopy = QFileInfo(copy).absolutePath() + QStringLiteral("/tavubanner.so");
        // A build without the module is accepted; the error is for one that exists but cannot be
        // copied.
        if (QFileInfo::exists(module) && !QFile::copy(module, moduleCopy)) {
            *error = QStringLiteral("cannot copy %1 beside the program").arg(module);
            return false;
        }
    }

    if (proxyPort == 0)
        return true;
    // With proxyPort 8080 the last line reads Port=8080. settingsWritten() returns this text,
    // which stays empty when the port is 0.
    m_settings = "[Proxy]\nEnable=1\nHost=127.0.0.1\nPort=" + QByteArray::number(proxyPort) + "\n";
    QFile ini(settingsPath());
    // An installed program's settings lie in home/.config/TavuVDL, a folder not made above, hence
    // the mkpath(). For a build the folder already exists.
    if (!QDir().mkpath(QFileInfo(settingsPath()).absolutePath()) || !ini.open(QIODevice::WriteOnly)
        || ini.write(m_settings) != m_settings.size()) {
        *error = QStringLiteral("cannot write %1").arg(settingsPath());
        return false;
    }
    return true;
}

bool ProgramRunner::start(quint16 browserProxyPort, QString *error, const QProcessEnvironment &extra)
{
    // The test's own environment is the base, so variables such as DISPLAY reach the program
    // unless changed below.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = m_root.filePath(QStringLiteral("home"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No desktop integration: Qt's own file dialog, whatever session the tests run from.
    for (const char *name : {"QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "QT_STYLE_OVERRIDE"})
        env.remove(QString::fromLatin1(name));
    // What the program prints is checked; logging rules are the test's to give.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Only the settings file may steer the program's own requests.
    clearProxyEnvironment(env);
    // The banner's browser engine has its own network settings; send it to the demo site too,
    // so that the advertisement comes from there and nothing leaves the machine.
    env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
               QStringLiteral("--proxy-server=http://127.0.0.1:%1 --disable-gpu").arg(browserProxyPort));
    // extra can replace the values set above, such as QT_QPA_PLATFORM, but not SSL_CERT_FILE,
    // which is settled afterwards from setTrustFile().
    env.insert(extra);

    // The demo site's authority is trusted by this process alone, and nothing else is.
    if (m_trustFile.isEmpty())
        env.remove(QStringLiteral("SSL_CERT_FILE"));
    else
        env.insert(QStringLiteral("SSL_CERT_FILE"), m_trustFile);

    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(workDir());
    // Standard error joins standard output, so output() returns both in one stream.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setProgram(programPath());
    m_process.setArguments(m_arguments);
    m_process.start();
    if (!m_process.waitForStarted(20000)) {
        *error = QStringLiteral("cannot start the program: %1").arg(m_process.errorString());
        return false;
    }
    return true;
}

bool ProgramRunner::hasOpen(const QString &path) const
{
    // The links under /proc lead to real paths, so path is resolved the same way. The result is
    // empty for a file that does not exist, which is then reported as not open.
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid()));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (!wanted.isEmpty() && fd.symLinkTarget() == wanted)
            return true;
    }
    return false;
}

bool ProgramRunner::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, which would read as a
    // timeout.
    if (m_process.state() == QProcess::NotRunning)
        return true;
    return m_process.waitForFinished(timeoutMs);
}

QString ProgramRunner::output()
{
    // readAll() empties the process's buffer, so the text is gathered in m_output and each call
    // returns everything so far.
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output);
}

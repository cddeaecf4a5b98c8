#pragma once

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The program run as a user would have it, with a private home and a working folder of its
// own. A build is run as its own copy in a fresh folder, which keeps its settings file beside
// the executable; an installed program (such as /usr/bin/TavuVDL) is run where it lies and
// keeps its settings file in the user's configuration folder.
class ProgramRunner final {
public:
    // installed: binary is an installed program, run in place rather than copied.
    explicit ProgramRunner(bool installed = false) : m_installed(installed) {}
    ~ProgramRunner(); // kills the program if it still runs
    ProgramRunner(const ProgramRunner &) = delete;
    ProgramRunner &operator=(const ProgramRunner &) = delete;

    // Sets up the folders and the program (a build is copied). With proxyPort other than 0,
    // writes a settings file with the proxy at 127.0.0.1:proxyPort; with 0 there is none.
    bool prepare(const QString &binary, quint16 proxyPort, QString *error);
    // The program's command line, after its name; before start().
    void setArguments(const QStringList &arguments) { m_arguments = arguments; }
    // The file the program takes its TLS trust from (SSL_CERT_FILE); before start().
    void setTrustFile(const QString &path) { m_trustFile = path; }
    // The banner's browser engine is sent to 127.0.0.1:browserProxyPort; extra variables
    // are set last and can override anything.
    bool start(quint16 browserProxyPort, QString *error,
               const QProcessEnvironment &extra = QProcessEnvironment());

    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Waits up to timeoutMs for the program to end; true when it has.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

    // Whether the program has the file open (read from /proc, so Linux only).
    bool hasOpen(const QString &path) const;

    bool installed() const { return m_installed; }
    QString programPath() const;
    QString configHome() const;   // the XDG_CONFIG_HOME the program gets
    QString settingsPath() const; // where the program is to keep its settings file
    QByteArray settingsWritten() const { return m_settings; }
    QString workDir() const; // the program's current folder
    QString output();        // what it printed, for failure messages

private:
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/tavu-e2e-XXXXXX")};
    QProcess m_process;
    QString m_installedPath;
    QByteArray m_settings;
    QByteArray m_output;
    QString m_trustFile;
    QStringList m_arguments;
    bool m_installed = false;
};

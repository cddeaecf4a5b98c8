#pragma once

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The built program run as a user would have it: its own copy in a fresh folder with a
// settings file beside it, a private home, and a working folder of its own.
class ProgramRunner final {
public:
    ProgramRunner() = default;
    ~ProgramRunner(); // kills the program if it still runs
    ProgramRunner(const ProgramRunner &) = delete;
    ProgramRunner &operator=(const ProgramRunner &) = delete;

    // Copies binary and writes TavuVDL.ini beside it with the proxy at 127.0.0.1:proxyPort.
    bool prepare(const QString &binary, quint16 proxyPort, QString *error);
    // The file the program takes its TLS trust from (SSL_CERT_FILE); before start().
    void setTrustFile(const QString &path) { m_trustFile = path; }
    bool start(QString *error);

    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    // Waits up to timeoutMs for the program to end; true when it has.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

    // Whether the program has the file open (read from /proc, so Linux only).
    bool hasOpen(const QString &path) const;

    QString programDir() const;  // holds the copy and its settings file
    QString settingsPath() const;
    QByteArray settingsWritten() const { return m_settings; }
    QString workDir() const;     // the program's current folder
    QString output();            // what it printed, for failure messages

private:
    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/tavu-e2e-XXXXXX")};
    QProcess m_process;
    QByteArray m_settings;
    QByteArray m_output;
    quint16 m_proxyPort = 0;
    QString m_trustFile;
};

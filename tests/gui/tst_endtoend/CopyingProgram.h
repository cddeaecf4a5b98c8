#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Another program on the desktop that copies a text to the clipboard when its window is
// clicked, and holds it while it runs (tavu-clipboard-source, built beside the tests). Stopped
// by the destructor.
class CopyingProgram final {
public:
    CopyingProgram() = default;
    ~CopyingProgram() { stop(); }
    CopyingProgram(const CopyingProgram &) = delete;
    CopyingProgram &operator=(const CopyingProgram &) = delete;

    // The program beside this test; empty if it is not there.
    static QString binary();
    bool start(const QString &text, const QProcessEnvironment &env, QString *error);
    void stop();
    qint64 pid() const { return m_process.processId(); }
    bool hasCopied() { return output().contains("copied\n"); }
    // What it printed (with WAYLAND_DEBUG=client, its protocol log too).
    QByteArray output();

private:
    QProcess m_process;
    QByteArray m_output;
};

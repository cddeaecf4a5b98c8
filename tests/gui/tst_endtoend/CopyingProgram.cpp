/*
 * Runs the helper program as a child process and gathers what it prints, so that a test can poll
 * for the moment the text is copied.
 */
#include "CopyingProgram.h"

#include <QCoreApplication>
#include <QFileInfo>

QString CopyingProgram::binary()
{
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/tavu-clipboard-source");
    return QFileInfo(path).isExecutable() ? path : QString();
}

bool CopyingProgram::start(const QString &text, const QProcessEnvironment &env, QString *error)
{
    const QString program = binary();
    if (program.isEmpty()) {
        *error = QStringLiteral("tavu-clipboard-source is missing: build the tavu-clipboard-source target");
        return false;
    }
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, {text});
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("tavu-clipboard-source does not start: ") + m_process.errorString();
        return false;
    }
    return true;
}

void CopyingProgram::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // A polite request first; the kill comes only if ten seconds pass without an exit.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray CopyingProgram::output()
{
    // readAll() drains the process's buffer, so the pieces are kept: "cop" and then "ied\n" still
    // add up to the line hasCopied() looks for.
    m_output += m_process.readAll();
    return m_output;
}

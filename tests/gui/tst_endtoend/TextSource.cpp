/*
 * Starts the text source program in one of its modes, with the text to offer, and collects its
 * output until it is stopped.
 */
#include "TextSource.h"

#include "EndProcess.h"

#include <QCoreApplication>
#include <QFileInfo>

bool TextSource::start(Way way, const QString &text, const QProcessEnvironment &env, QString *error)
{
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/tavu-text-source");
    if (!QFileInfo(program).isExecutable()) {
        *error = program + QStringLiteral(" is missing: build the tavu-text-source target");
        return false;
    }
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Any way other than Copy and Drag ends up as "drag-away".
    const QString how = way == Way::Copy   ? QStringLiteral("copy")
                        : way == Way::Drag ? QStringLiteral("drag")
                                           : QStringLiteral("drag-away");
    // The list goes to the program without a shell, so a text with spaces or quotes stays one
    // argument.
    m_process.start(program, {how, text});
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("tavu-text-source does not start: ") + m_process.errorString();
        return false;
    }
    return true;
}

void TextSource::stop()
{
    endProcess(m_process);
}

QByteArray TextSource::output()
{
    // Each read takes only what is new; the caller gets everything since the first start.
    m_output += m_process.readAll();
    return m_output;
}

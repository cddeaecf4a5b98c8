/*
 * Blocks the caller while the child ends, for at most about 15 seconds: 10 after the first signal
 * and 5 more after the kill.
 */
#include "EndProcess.h"

#include <QProcess>

void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

#pragma once

class QProcess;

// Ends a child the tests started: SIGTERM, and SIGKILL if it is still there after 10 seconds.
// Nothing happens when it is not running.
void endProcess(QProcess &process);

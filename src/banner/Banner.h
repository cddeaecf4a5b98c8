#pragma once

// Called by main() before the QApplication exists. The engine refuses to start as root unless
// its sandbox is off, so the sandbox is turned off for root only. The engine's start-up
// diagnostics (logging category qt.webenginecontext, info level) are silenced.
void prepareWebEngineEnvironment();

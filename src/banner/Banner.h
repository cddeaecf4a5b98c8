#pragma once

// Called by main() before the QApplication exists. The engine refuses to start as root unless
// its sandbox is off, so the sandbox is turned off for root only. The engine's start-up
// diagnostics (logging category qt.webenginecontext, info and debug levels) are silenced.
void prepareWebEngineEnvironment();

// The web engine wants a GL context shared with the application before its library is loaded:
// without one it says so on every start, and its start-up report crashes. Creating it loads the
// GL stack, so it is done on the window's thread just before the banner's module is loaded,
// once the window is on the screen, and not as the application starts. Once per process.
void shareGlContextWithEngine();

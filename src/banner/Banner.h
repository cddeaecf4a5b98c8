#pragma once

// Called by main() before the QApplication exists. The engine refuses to start as root unless
// its sandbox is off, so the sandbox is turned off for root only. The engine's start-up
// diagnostics (logging category qt.webenginecontext, info and debug levels) are silenced.
void prepareWebEngineEnvironment();

// The web engine wants a GL context shared with the application before its library is loaded:
// without one it says so on every start, and its start-up report crashes. Nothing in the program
// draws with GL (the banner renders in software), so it gets one that is never created, and on
// X11 the GL integration is settled as none before the engine probes it: the GL driver (with
// mesa, LLVM) is never loaded. Call on the window's thread just before the banner's module is
// loaded. Once per process.
void shareGlContextWithEngine();

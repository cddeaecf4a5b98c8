#pragma once

#include <QString>

class QWebEngineView;

// Called by main() before the QApplication exists. The engine refuses to start as root unless
// its sandbox is off, so the sandbox is turned off for root only. The engine's start-up
// diagnostics (logging category qt.webenginecontext, info level) are silenced.
void prepareWebEngineEnvironment();

// Styles the banner's current document: no scroll bars, no border, grey background, and the
// loading note when the document is the blank page. Runs asynchronously; never reports failure.
void StyleBannerPage(QWebEngineView *browser);

// The loading note written into the blank page.
QString bannerPlaceholderHtml();

#pragma once

#include <QString>

class QWebEngineView;

// Styles the banner's current document: no scroll bars, no border, grey background, and the
// loading note when the document is the blank page. Runs asynchronously; never reports failure.
void StyleBannerPage(QWebEngineView *browser);

// The loading note written into the blank page.
QString bannerPlaceholderHtml();

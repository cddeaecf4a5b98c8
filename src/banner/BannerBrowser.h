#pragma once

#include <functional>

class QUrl;
class QWidget;

// The banner's browser as the window sees it. The web engine lives in a module of its own,
// loaded once the window is on the screen, so that the program starts without it. Plain
// virtual calls only: nothing of Qt's meta-object system has to agree across the module.
class BannerBrowser {
public:
    virtual ~BannerBrowser() = default;

    virtual QWidget *widget() = 0;
    virtual void navigate(const QUrl &url) = 0;
    // Called whenever a document has finished loading (successfully or not).
    virtual void setDocumentCompleteHandler(std::function<void()> handler) = 0;
    // Styles the current document (see BannerPage.h).
    virtual void styleDocument() = 0;
};

// The module's one entry point: a browser whose widget is a child of parent and is deleted
// with it; the returned object belongs to the caller.
using BannerFactory = BannerBrowser *(*)(QWidget *parent);
inline constexpr const char *kBannerFactoryName = "tavuCreateBannerBrowser";

// The banner module: the web engine and everything that touches it. Loaded at run time.
#include "banner/BannerBrowser.h"
#include "banner/BannerPage.h"
#include "banner/NoDrops.h"

#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QWebEngineView>

namespace {

class WebBannerBrowser final : public BannerBrowser {
public:
    explicit WebBannerBrowser(QWidget *parent) : m_view(new QWebEngineView(parent)) { refuseDrops(m_view); }

    QWidget *widget() override { return m_view; }
    void navigate(const QUrl &url) override
    {
        if (m_view)
            m_view->setUrl(url);
    }
    void setDocumentCompleteHandler(std::function<void()> handler) override
    {
        if (m_view)
            QObject::connect(m_view, &QWebEngineView::loadFinished, m_view,
                             [handler = std::move(handler)](bool) { handler(); });
    }
    void styleDocument() override { StyleBannerPage(m_view); }

private:
    QPointer<QWebEngineView> m_view; // the parent deletes the view
};

} // namespace

extern "C" Q_DECL_EXPORT BannerBrowser *tavuCreateBannerBrowser(QWidget *parent)
{
    // Drawn by Qt Quick's software renderer: with a GL-composited view in it, every repaint of
    // the window (the progress display, many times a second) went through the GL compositor.
    static const bool once = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    Q_UNUSED(once);
    return new WebBannerBrowser(parent);
}

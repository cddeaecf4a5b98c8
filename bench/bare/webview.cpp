// The memory benchmark's second reference: the web engine alone, loaded and set up the way the
// program loads it (its banner module, after the window is shown), in a window of the main
// window's size holding nothing but the browser, showing the page given as the argument. What
// the program holds beyond this is its own. Runs until it is closed or killed.
#include "banner/Banner.h"
#include "banner/BannerBrowser.h"
#include "banner/BannerLoader.h"

#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

int main(int argc, char *argv[])
{
    prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    const QUrl page(app.arguments().value(1, QStringLiteral("about:blank")));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavu视频下载器"));
    window.resize(473, 271);
    auto *layout = new QVBoxLayout(&window);
    window.show();
    std::unique_ptr<BannerBrowser> browser;
    QTimer::singleShot(0, &window, [&] {
        loadBannerBrowser(&window, [&](BannerBrowser *created) {
            browser.reset(created);
            if (!browser)
                return;
            layout->addWidget(browser->widget());
            browser->navigate(page);
        });
    });
    return app.exec();
}

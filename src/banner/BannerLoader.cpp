#include "banner/BannerLoader.h"

#include "banner/BannerBrowser.h"
#include "tavu_config.h"

#include <QCoreApplication>
#include <QLibrary>

BannerBrowser *loadBannerBrowser(QWidget *parent)
{
    static BannerFactory factory = [] () -> BannerFactory {
        const QString name = QStringLiteral("tavubanner.so");
        for (const QString &dir : {QCoreApplication::applicationDirPath(), QStringLiteral(TAVU_BANNER_MODULE_DIR)}) {
            QLibrary module(dir + QLatin1Char('/') + name);
            // The engine stays loaded for the process's life.
            module.setLoadHints(QLibrary::PreventUnloadHint);
            if (auto f = reinterpret_cast<BannerFactory>(module.resolve(kBannerFactoryName)))
                return f;
        }
        return nullptr;
    }();
    return factory ? factory(parent) : nullptr;
}

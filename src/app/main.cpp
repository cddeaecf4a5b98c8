#include "app/AppStartup.h"
#include "app/Unit_Main.h"

#if __has_include("banner/Banner.h")
#include "banner/Banner.h"
#endif

#include <QApplication>

int main(int argc, char *argv[])
{
#if __has_include("banner/Banner.h")
    prepareWebEngineEnvironment();
#endif
    QApplication app(argc, argv);
    setUpApplication(app);
    TForm_Main window;
    window.show();
    window.activateWindow(); // the address box has the keyboard even without a window manager
    return app.exec();
}

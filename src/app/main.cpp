#include "app/AppStartup.h"
#include "app/Unit_Main.h"
#include "banner/Banner.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    setUpApplication(app);
    TForm_Main window;
    window.show();
    window.activateWindow(); // the address box has the keyboard even without a window manager
    return app.exec();
}

#include "app/RefusalBox.h"

#include "app/AppStartup.h"
#include "app/MessageBox.h"

#include <QApplication>

namespace {

// Qt ends the process when it can reach none of its platforms; the refusal must still end with
// its own status. So when the user chose no platform, the ones this session may have are tried,
// and the offscreen one, which needs nothing, comes last.
bool choosePlatforms()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return false;
    QByteArray platforms;
    if (!qgetenv("WAYLAND_DISPLAY").isEmpty())
        platforms += "wayland;";
    if (!qgetenv("DISPLAY").isEmpty())
        platforms += "xcb;";
    qputenv("QT_QPA_PLATFORM", platforms + "offscreen");
    return true;
}

} // namespace

void showRefusalBox(int &argc, char **argv, const QString &error)
{
    const bool chosen = choosePlatforms();
    QApplication app(argc, argv);
    if (chosen)
        qunsetenv("QT_QPA_PLATFORM"); // not handed on to anything this process starts
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && chosen)
        return; // no display after all: standard error has it
    setUpApplication(app);
    showMessage(nullptr, QMessageBox::Critical, QStringLiteral("无法按给出的参数启动：\n%1").arg(error));
}

/*
 * Gives the application its resources, names, translated Qt texts, font and icon. The resources
 * are registered first because the icon files are loaded from them. The font is asked for by one
 * name, with substitutes registered beforehand and a check of what it resolved to.
 */
#include "app/AppStartup.h"

#include "app/AppTitle.h"
#include "tavu_config.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

// Q_INIT_RESOURCE must not be used inside a namespace, hence a plain static function.
static void initTavuResources()
{
    Q_INIT_RESOURCE(tavu);
}

QFont makeWindowFont()
{
    const QStringList substitutes{QStringLiteral("AR PL UMing CN"), QStringLiteral("WenQuanYi Micro Hei")};
    QFont::insertSubstitutions(QStringLiteral("宋体"), substitutes);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), substitutes);

    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(12);
    font.setStyleHint(QFont::Serif);

    // Whatever the name resolves to must be able to write Simplified Chinese.
    const QString resolved = QFontInfo(font).family();
    if (!QFontDatabase::writingSystems(resolved).contains(QFontDatabase::SimplifiedChinese)) {
        // The first installed family that can write Chinese goes second, behind the wanted name.
        // With none installed the font stays as it is.
        const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
        if (!chinese.isEmpty())
            font.setFamilies({QStringLiteral("宋体"), chinese.first()});
    }
    return font;
}

void setUpApplication(QApplication &app)
{
    initTavuResources();

    QCoreApplication::setApplicationName(QStringLiteral("TavuVDL"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVU_VERSION));
    QGuiApplication::setApplicationDisplayName(kAppTitle);
    // Lets a Wayland desktop match the window with TavuVDL.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("TavuVDL"));

    // Qt does not take ownership of an installed translator; the application as parent keeps it
    // alive and deletes it.
    auto *translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;

    QApplication::setFont(makeWindowFont());

    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/tavuvdl-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
}

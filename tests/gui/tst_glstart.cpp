// The GL stack and the web engine's shared context: not loaded while the window is coming up,
// there before the banner's module is loaded.
#include "banner/Banner.h"
#include "banner/BannerLoader.h"

#include <QApplication>
#include <QFile>
#include <QOpenGLContext>
#include <QTest>
#include <QWidget>

namespace {

// Libraries that only creating a GL context brings in: a driver (mesa's *_dri.so, with its
// LLVM, or a GPU vendor's GL library behind the vendor-neutral dispatch).
QStringList glDriverMappings()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("(cannot read /proc/self/maps)")};
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QByteArray path = line.mid(line.indexOf('/'));
        if (path.contains("_dri.so") || path.contains("libLLVM") || path.contains("libGLX_")
            || path.contains("libEGL_") || path.contains("libnvidia"))
            found.append(QString::fromLocal8Bit(path));
    }
    found.removeDuplicates();
    return found;
}

} // namespace

class tst_GlStart : public QObject {
    Q_OBJECT

private slots:
    void noGlWhileTheWindowComesUp();
    void sharedContextBeforeTheModule();
};

void tst_GlStart::noGlWhileTheWindowComesUp()
{
    QCOMPARE(QOpenGLContext::globalShareContext(), nullptr);
    QWidget window;
    window.resize(473, 271);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(QOpenGLContext::globalShareContext(), nullptr);
    const QStringList drivers = glDriverMappings();
    QVERIFY2(drivers.isEmpty(), qPrintable(drivers.join(QLatin1Char(' '))));
}

void tst_GlStart::sharedContextBeforeTheModule()
{
    QWidget window;
    bool answered = false;
    // Starting the load is what creates the context, before the module's own start-up runs.
    loadBannerBrowser(&window, [&](BannerBrowser *) { answered = true; });
    QOpenGLContext *shared = QOpenGLContext::globalShareContext();
    QVERIFY(shared);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        QVERIFY(shared->isValid());
    shareGlContextWithEngine(); // again: the same context stays
    QCOMPARE(QOpenGLContext::globalShareContext(), shared);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 60000);
}

int main(int argc, char **argv)
{
    prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    tst_GlStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_glstart.moc"

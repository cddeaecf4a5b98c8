// The GL stack is never loaded: not while the window is coming up, and not by the banner, which
// renders in software. The web engine finds its shared context before the module is loaded.
#include "banner/Banner.h"
#include "banner/BannerBrowser.h"
#include "banner/BannerLoader.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QOpenGLContext>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <memory>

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
    void bannerRendersWithoutGl();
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
    QVERIFY(!shared->isValid()); // never created: creating it loads the GL driver
    shareGlContextWithEngine();  // again: the same context stays
    QCOMPARE(QOpenGLContext::globalShareContext(), shared);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 60000);
}

// The engine started, a page drawn into the strip: still no GL driver in the process, and the
// environment that children inherit is as it was.
void tst_GlStart::bannerRendersWithoutGl()
{
    const bool userChoseIntegration = qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    QWidget window;
    window.resize(468, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    std::unique_ptr<BannerBrowser> browser;
    bool answered = false;
    loadBannerBrowser(&window, [&](BannerBrowser *b) {
        browser.reset(b);
        answered = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(answered, 60000);
    QVERIFY2(browser, "the banner module did not load");
    browser->widget()->resize(window.size());
    browser->widget()->show();
    bool complete = false;
    browser->setDocumentCompleteHandler([&] { complete = true; });
    browser->navigate(QUrl(QStringLiteral("data:text/html,<body style='background:%2300c000'></body>")));
    QTRY_VERIFY_WITH_TIMEOUT(complete, 30000);
    const QPoint middle(window.width() / 2, window.height() / 2);
    QTRY_COMPARE_WITH_TIMEOUT(browser->widget()->grab().toImage().pixelColor(middle), QColor(0, 0xc0, 0),
                              30000);

    const QStringList drivers = glDriverMappings();
    QVERIFY2(drivers.isEmpty(), qPrintable(drivers.join(QLatin1Char(' '))));
    QCOMPARE(qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"), userChoseIntegration);
}

int main(int argc, char **argv)
{
    prepareWebEngineEnvironment();
    QApplication app(argc, argv);
    tst_GlStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_glstart.moc"

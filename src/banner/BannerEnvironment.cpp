#include "banner/Banner.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>

#include <unistd.h>

// Qt's own setter of the context that QOpenGLContext::globalShareContext() gives, exported by
// Qt GUI for its modules (the web engine declares it the same way); there is no public one.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE

namespace {

QtMessageHandler previousHandler = nullptr;

// The engine says this once when the shared context has no GL behind it, which is how the
// banner is meant to run: it draws with Qt Quick's software renderer and Chromium's software
// compositor.
void dropNoGlNote(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.trimmed() == QLatin1String("No suitable graphics backend found"))
        return;
    previousHandler(type, context, message);
}

// The xcb platform picks its GL integration the first time anything asks for GL, which
// nothing has done yet: the window is drawn without GL. Asked now with "none", the engine's
// own probe (a dummy GLX context to check threading) cannot load the GL driver, which with
// mesa's software driver is LLVM, some 30 MiB. A user's own choice stays; children started
// later (a file manager) get the environment as it was.
void chooseNoGlOnX11()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")
        || qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        return;
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QOpenGLContext::supportsThreadedOpenGL();
    qunsetenv("QT_XCB_GL_INTEGRATION");
}

} // namespace

void prepareWebEngineEnvironment()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The engine starts a zygote without sandbox for helpers that run unsandboxed; here it has
    // none (the GPU and network services run in this process), yet the zygote held some 8 MiB.
    // Such a helper would be started directly instead. The renderer's sandbox is unchanged.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--no-unsandboxed-zygote"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags.isEmpty() ? flags : flags + ' ') + "--no-unsandboxed-zygote");
    // No Qt::AA_ShareOpenGLContexts: with it the application creates the engine's shared GL
    // context as it starts, which loads the whole GL stack (the GPU driver, or mesa with LLVM)
    // before the window can show. shareGlContextWithEngine() gives the engine one that never
    // loads it.
    // The engine reports its GL set-up and start parameters (some 25 lines) on every start,
    // at info level up to Qt 6.7 and at debug level since; a terminal user has no use for
    // them. Its warnings stay, and the user's QT_LOGGING_RULES are applied after these rules,
    // so they can turn it back on.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\n"
                                                    "qt.webenginecontext.debug=false"));
}

void shareGlContextWithEngine()
{
    if (QOpenGLContext::globalShareContext()
        || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    chooseNoGlOnX11();
    // Nothing draws with GL, so the context is never created: the engine only needs to find
    // one (without it, it warns on every start and its start-up report crashes). Finding it
    // without GL behind it, the engine renders in software and says so once; that line goes.
    qt_gl_set_global_share_context(new QOpenGLContext);
    previousHandler = qInstallMessageHandler(dropNoGlNote);
    // Post routines run newest first: the engine's own, added when it starts, runs before this.
    qAddPostRoutine([] {
        QOpenGLContext *shared = QOpenGLContext::globalShareContext();
        qt_gl_set_global_share_context(nullptr);
        delete shared;
    });
}

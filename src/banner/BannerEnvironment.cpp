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

void prepareWebEngineEnvironment()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // No Qt::AA_ShareOpenGLContexts: with it the application creates the engine's shared GL
    // context as it starts, which loads the whole GL stack (the GPU driver, or mesa with LLVM)
    // before the window can show. shareGlContextWithEngine() creates it once the window is up.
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
    // What Qt does at start with Qt::AA_ShareOpenGLContexts, a default context, kept even when
    // it cannot be created, so that the engine finds the same set-up as it did then.
    auto *context = new QOpenGLContext;
    context->create();
    qt_gl_set_global_share_context(context);
    // Post routines run newest first: the engine's own, added when it starts, runs before this.
    qAddPostRoutine([] {
        QOpenGLContext *shared = QOpenGLContext::globalShareContext();
        qt_gl_set_global_share_context(nullptr);
        delete shared;
    });
}

#include "banner/Banner.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <unistd.h>

void prepareWebEngineEnvironment()
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine reports its GL set-up and start parameters (some 25 lines) at info level
    // on every start; a terminal user has no use for them. Its warnings stay, and the
    // user's QT_LOGGING_RULES are applied after these rules, so they can turn it back on.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

/*
 * Applies one list of names to either this process or a child's environment, so both lose the same
 * variables.
 */
#include "ProxyEnvironment.h"

#include <QProcessEnvironment>
#include <QtGlobal>

namespace {

// Both spellings are listed because environment names are case-sensitive on Linux.
constexpr const char *kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

} // namespace

void clearProxyEnvironment()
{
    for (const char *name : kProxyVariables)
        qunsetenv(name);
}

void clearProxyEnvironment(QProcessEnvironment &env)
{
    for (const char *name : kProxyVariables)
        env.remove(QString::fromLatin1(name));
}

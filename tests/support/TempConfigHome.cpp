/*
 * Keeps both the old value and whether it existed, because qgetenv returns an empty array for
 * unset and empty alike.
 */
#include "TempConfigHome.h"

#include <QFile>

TempConfigHome::TempConfigHome()
    : m_saved(qgetenv("XDG_CONFIG_HOME")), m_hadValue(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
{
    if (m_dir.isValid())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
}

TempConfigHome::~TempConfigHome()
{
    if (m_hadValue)
        qputenv("XDG_CONFIG_HOME", m_saved);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

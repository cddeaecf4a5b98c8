/*
 * Takes the display variables and the state of standard error once, then decides from those stored
 * values alone.
 */
#include "startup/RefusalPlace.h"

#include <QtGlobal>

#include <unistd.h>

RefusalPlace RefusalPlace::ofThisProcess()
{
    return {qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"), isatty(STDERR_FILENO) == 1};
}

bool RefusalPlace::wantsBox() const
{
    return (!x11Display.isEmpty() || !waylandDisplay.isEmpty()) && !stderrIsTerminal;
}

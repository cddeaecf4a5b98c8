#pragma once

#include <QByteArray>
#include <QString>

// Which of a Wayland client's windows holds the keyboard, read from the protocol log that
// libwayland prints with WAYLAND_DEBUG=client: the title of the toplevel whose surface had the
// last keyboard enter with no leave after it, or an empty string. On Wayland no other client can
// ask the compositor which window is focused.
QString waylandKeyboardFocus(const QByteArray &log);

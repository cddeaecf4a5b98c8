#pragma once

#include <QByteArray>
#include <QString>

// Where a Wayland client last saw the pointer, read from its protocol log (WAYLAND_DEBUG=client):
// the title of the toplevel under it and the position in that window's own coordinates. Only
// the enter and motion events after byte `from` of the log count, so that a test can tell the
// answer to its own move from what came before it. A client learns where its window is on the
// screen only this way: the compositor places it.
struct WaylandPointer {
    bool known = false; // an enter or motion after `from`, and the pointer still over the window
    QString title;
    double x = 0;
    double y = 0;
};
WaylandPointer waylandPointer(const QByteArray &log, qsizetype from = 0);

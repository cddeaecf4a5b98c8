#pragma once

#include <QByteArray>

// Whether a refused command line is also told in a message box. A desktop starts the program
// (its menu entry with an address, a file manager, gio launch) with a display and with standard
// error going to the session's journal or nowhere, where the user never sees it; a terminal
// shows standard error, and a program started from one never needs a box. So the box comes when
// there is a display to show it on and standard error is not a terminal; over ssh without a
// display, or in a terminal, only the line on standard error is written, as before.
struct RefusalPlace {
    QByteArray x11Display;     // DISPLAY
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
    bool stderrIsTerminal = false;

    // The place of this process.
    static RefusalPlace ofThisProcess();

    bool wantsBox() const;
};

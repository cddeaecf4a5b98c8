#pragma once

#include "app/ClipboardReader.h"

// Qt's own clipboard, read on the GUI thread once the event loop is free again. It waits for the
// owner as Qt does (on Wayland at most about a second without data); the platforms without a
// reader of their own use it.
class QtClipboardReader final : public ClipboardReader {
public:
    void read(Answer answer) override;
};

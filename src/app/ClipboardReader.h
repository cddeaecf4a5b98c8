#pragma once

#include <QString>

#include <functional>
#include <memory>

class QObject;

// The clipboard's text (not the selection), asked for without waiting for the program that owns
// it: an owner that hangs must not hold the window. The answer comes later, on the GUI thread.
class ClipboardReader {
public:
    using Answer = std::function<void(const QString &text)>;

    virtual ~ClipboardReader() = default;

    // answer gets the text; an empty text when there is none, or when the owner did not answer
    // within the reader's time. Called once, and never from within read().
    virtual void read(Answer answer) = 0;

    // The reader for the platform the application runs on.
    static std::unique_ptr<ClipboardReader> forPlatform();
};

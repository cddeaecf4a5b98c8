#pragma once

#include "app/ClipboardReader.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <memory>

class QThread;

// The CLIPBOARD selection read on a thread of its own, over a connection of its own to the X
// server. Qt's clipboard waits on the GUI thread, five seconds for every answer an owner does
// not give, and asks more than once: an owner that copied and then hung held the window for
// fifteen seconds. Here the window never waits, and an owner that does not answer within the
// time limit has given no text.
class X11ClipboardReader final : public QObject, public ClipboardReader {
    Q_OBJECT

public:
    // display: the X display to connect to (DISPLAY); empty for the default.
    explicit X11ClipboardReader(QByteArray display,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
    // Stops a read under way; returns once its thread has ended.
    ~X11ClipboardReader() override;

    // A read asked for while another is under way gets an empty text.
    void read(Answer answer) override;

private:
    QByteArray m_display;
    std::chrono::milliseconds m_limit;
    int m_wake[2] = {-1, -1}; // written to stop the thread's wait
    std::unique_ptr<QThread> m_thread;
    QString m_text; // the thread's result, read once it has finished
};

#pragma once

#include <QTimer>

#include <functional>

// Doing one thing in the middle of a running download, as a user would: close the window,
// press a button, pull the connection.

// A handler for a running byte count (HttpClient::OnWork, a transfer view's work): the first
// time the count reaches threshold, it sets *fired and posts action. Posted, because handlers
// only post; the action then runs from the pump, like a click on the close box.
std::function<void(qint64)> postOnceAt(qint64 threshold, std::function<void()> action, bool *fired);

// Polls condition every 10 ms on context's thread while a test drives a window; the first
// time it holds, runs action, once. Done is set before the action runs, since the action may
// open a modal window that the test answers from inside it.
class ActOnce final {
public:
    ActOnce(QObject *context, std::function<bool()> condition, std::function<void()> action);
    ActOnce(const ActOnce &) = delete;
    ActOnce &operator=(const ActOnce &) = delete;

    bool done() const { return m_done; }
    void stop() { m_timer.stop(); }

private:
    QTimer m_timer;
    bool m_done = false;
};

#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Ctrl+C (SIGINT) and SIGTERM as an event of the thread that made this object. The handler
// only writes a byte into a pipe, which is all a signal handler may safely do; a notifier on
// the pipe's other end calls onStop from the event loop, which a running transfer keeps
// turning. A second signal ends the program as the signal does by default, for a stop that
// hangs. One object at a time; the signals' earlier handling comes back with its end.
class StopSignals final : public QObject {
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    bool installed() const { return m_notifier != nullptr; }
    bool caught() const { return m_caught; }
    // Called once, at the first of the signals.
    std::function<void()> onStop;

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
    bool m_caught = false;
};

#pragma once

#include <QEvent>

#include <chrono>

// An event posted to the window's thread with the moment it was sent: the delay until it
// is handled is what a key press or a click would wait.
class ProbeEvent final : public QEvent {
public:
    using Clock = std::chrono::steady_clock;
    static QEvent::Type probeType()
    {
        static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    explicit ProbeEvent(Clock::time_point sent) : QEvent(probeType()), sent(sent) {}
    const Clock::time_point sent;

    // Milliseconds this event waited.
    double waitedMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - sent).count(); }
};

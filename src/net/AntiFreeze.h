#pragma once

#include <chrono>
#include <vector>

// A descriptor whose readiness means events are waiting for the thread (poll(2) flags).
struct WakeDescriptor {
    int fd = -1;
    short events = 0;
};

// Keeps the GUI thread's events flowing while a blocking transfer waits on that thread.
// Created per Get; on any other thread it never dispatches anything.
class AntiFreeze final {
public:
    AntiFreeze();

    bool active() const { return m_active; }

    // Longest wait before control comes back for a pump (or a stop/time-out check): what is
    // left of the current slice, and no longer than until a pump is due when the wait cannot
    // be woken by events before that.
    int waitMs(bool connecting) const;

    // Descriptors to wait on beside the transfer's own, so that an event for the thread (input,
    // a call queued from another thread) ends the wait at once. Empty while a pump is not yet
    // due (msUntilDue() > 0), off the GUI thread, or when the event loop is not glib's.
    const std::vector<WakeDescriptor> &wakeDescriptors();
    // Milliseconds until the next pump may run; 0 when it may run now.
    int msUntilDue() const;
    // A wake descriptor was ready after the wait: the next pumpIfDue() pumps.
    void eventsWaiting() { m_eventsWaiting = true; }

    // Dispatches the thread's waiting events when due. force: a step that always pumps
    // (the request has just been sent). Otherwise once a slice has passed since the last
    // pump, or when events are waiting or data flows, but then at most once every 25 ms:
    // input is handled well within 50 ms without slowing the flow.
    void pumpIfDue(bool force, bool flowing, bool connecting);

    bool pumpedAny() const { return m_pumpedAny; }
    void pumpNow();

private:
    using Clock = std::chrono::steady_clock;
    bool m_active = false;
    bool m_pumpedAny = false;
    bool m_glib = false;
    bool m_eventsWaiting = false;
    Clock::time_point m_lastPump;
    std::vector<WakeDescriptor> m_wake;
};

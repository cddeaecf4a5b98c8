#pragma once

#include <chrono>

// Keeps the GUI thread's events flowing while a blocking transfer waits on that thread.
// Created per Get; on any other thread it never dispatches anything.
class AntiFreeze final {
public:
    AntiFreeze();

    bool active() const { return m_active; }

    // Longest wait before control comes back for a pump (or a stop/time-out check).
    int sliceMs(bool connecting) const;

    // Dispatches the thread's waiting events when due. force: a step that always pumps
    // (the request has just been sent). Otherwise at most once every 25 milliseconds,
    // which keeps the window within one slice while data flows without slowing the flow.
    void pumpIfDue(bool force);

    bool pumpedAny() const { return m_pumpedAny; }
    void pumpNow();

private:
    using Clock = std::chrono::steady_clock;
    bool m_active = false;
    bool m_pumpedAny = false;
    Clock::time_point m_lastPump;
};

#include "net/AntiFreeze.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <glib.h>

namespace {

constexpr int kConnectSliceMs = 125;
constexpr int kWaitSliceMs = 250;
// Off the GUI thread a wait only needs to come back for stop and time-out checks.
constexpr int kQuietSliceMs = 1000;
// Dispatching after every block halves loopback throughput, and every dispatch that finds
// the display changed paints and flushes the whole window (composited with the banner's web
// view). 25 ms apart still gives the progress display a smooth 40 frames a second and keeps
// input far inside one slice.
constexpr auto kFlowGap = std::chrono::milliseconds(25);

} // namespace

AntiFreeze::AntiFreeze()
{
    const QCoreApplication *app = QCoreApplication::instance();
    m_active = app && QThread::currentThread() == app->thread();
    m_lastPump = Clock::now();
    // On the GUI thread Qt runs glib's default main context. Input read by the window system's
    // thread, calls queued from other threads and new timers all wake that context through
    // one of its descriptors, so waiting on them as well is waiting for events.
    const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    m_glib = m_active && dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

const std::vector<WakeDescriptor> &AntiFreeze::wakeDescriptors()
{
    m_wake.clear();
    if (!m_glib || msUntilDue() > 0)
        return m_wake;
    GMainContext *context = g_main_context_default();
    GPollFD fds[32];
    // Read only: no timeout asked for, and the context's own iteration is not in its poll step
    // here (a Get runs from a handler, that is in the dispatch step, or outside any iteration).
    const int n = g_main_context_query(context, G_MAXINT, nullptr, fds, 32);
    for (int i = 0; i < qMin(n, 32); ++i) {
        short events = 0;
        if (fds[i].events & G_IO_IN)
            events |= 0x001; // POLLIN
        if (fds[i].events & G_IO_PRI)
            events |= 0x002; // POLLPRI
        if (fds[i].events & G_IO_OUT)
            events |= 0x004; // POLLOUT
        if (fds[i].fd >= 0 && events)
            m_wake.push_back({fds[i].fd, events});
    }
    return m_wake;
}

int AntiFreeze::msUntilDue() const
{
    const auto since = Clock::now() - m_lastPump;
    if (since >= kFlowGap)
        return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(kFlowGap - since).count());
}

namespace {

int sliceOf(bool active, bool connecting)
{
    if (!active)
        return kQuietSliceMs;
    return connecting ? kConnectSliceMs : kWaitSliceMs;
}

} // namespace

int AntiFreeze::waitMs(bool connecting) const
{
    const int slice = sliceOf(m_active, connecting);
    if (!m_active)
        return slice;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastPump);
    int wait = qMax(1, slice - int(since.count()));
    if (!m_glib)
        return wait;
    if (const int untilDue = msUntilDue(); untilDue > 0)
        wait = qMin(wait, untilDue); // then wait again, with the event sources
    return wait;
}

void AntiFreeze::pumpIfDue(bool force, bool flowing, bool connecting)
{
    if (!m_active)
        return;
    const auto since = Clock::now() - m_lastPump;
    if (force || ((flowing || m_eventsWaiting) && since >= kFlowGap)
        || since >= std::chrono::milliseconds(sliceOf(true, connecting)))
        pumpNow();
}

void AntiFreeze::pumpNow()
{
    if (!m_active)
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    m_pumpedAny = true;
    m_eventsWaiting = false;
    m_lastPump = Clock::now();
}

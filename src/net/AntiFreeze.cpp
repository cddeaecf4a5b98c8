#include "net/AntiFreeze.h"

#include <QCoreApplication>
#include <QThread>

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
}

int AntiFreeze::sliceMs(bool connecting) const
{
    if (!m_active)
        return kQuietSliceMs;
    return connecting ? kConnectSliceMs : kWaitSliceMs;
}

void AntiFreeze::pumpIfDue(bool force)
{
    if (!m_active)
        return;
    if (force || Clock::now() - m_lastPump >= kFlowGap)
        pumpNow();
}

void AntiFreeze::pumpNow()
{
    if (!m_active)
        return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    m_pumpedAny = true;
    m_lastPump = Clock::now();
}

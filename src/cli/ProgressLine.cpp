#include "cli/ProgressLine.h"

#include "cli/Console.h"
#include "download/FormatSize.h"
#include "download/ProgressMath.h"

#include <utility>

namespace {

// A few drawings a second: the figures stay readable, and a fast download spends nothing
// worth counting on them.
constexpr qint64 kRedrawMs = 250;
constexpr qint64 kSpeedWindowMs = 10000;

} // namespace

QString progressLineText(qint64 done, qint64 total, qint64 bytesPerSecond)
{
    const QString size = total > 0 ? FormatSize(total) : QStringLiteral("大小未知");
    return size + QStringLiteral("  已完成: ") + ProgressMath::completedText(done, total)
           + QStringLiteral("  速度: ") + ProgressMath::speedText(bytesPerSecond);
}

void SpeedWindow::begin(qint64 nowMs)
{
    m_startMs = nowMs;
    m_startBytes = 0;
}

qint64 SpeedWindow::update(qint64 answerBytes, qint64 nowMs)
{
    const qint64 elapsedMs = nowMs - m_startMs;
    const qint64 speed = ProgressMath::speed(answerBytes - m_startBytes, elapsedMs / 1000.0);
    if (elapsedMs >= kSpeedWindowMs) {
        m_startMs = nowMs;
        m_startBytes = answerBytes;
    }
    return speed;
}

ProgressLine::ProgressLine(Console &console) : m_console(console)
{
}

void ProgressLine::show(qint64 done, qint64 total, qint64 bytesPerSecond, bool force)
{
    if (!m_console.isTerminal())
        return;
    if (m_drawn && !force && !m_sinceDrawn.hasExpired(kRedrawMs))
        return;
    draw(progressLineText(done, total, bytesPerSecond));
}

void ProgressLine::say(const QString &text)
{
    if (m_console.isTerminal())
        draw(text);
}

void ProgressLine::finish()
{
    if (std::exchange(m_drawn, false))
        m_console.error(QStringLiteral("\n"));
}

void ProgressLine::draw(const QString &text)
{
    // Back to the line's start, the text, and the rest of a longer earlier line erased.
    m_console.error(QLatin1Char('\r') + text + QStringLiteral("\x1b[K"));
    m_drawn = true;
    m_sinceDrawn.start();
}

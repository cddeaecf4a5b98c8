/*
 * Turns a download's callbacks into one terminal progress line. The callbacks update the byte
 * counts kept here, from which the line is redrawn; notes about reconnects and problems go through
 * the same line object. The last count outlives the run, for the caller's closing message.
 */
#include "cli/ConsoleView.h"

#include "cli/Console.h"
#include "download/TransferProblemText.h"

#include <utility>

ConsoleView::ConsoleView(Console &console, QString shownPath)
    : m_console(console), m_shownPath(std::move(shownPath)), m_line(console)
{
    m_clock.start();
}

void ConsoleView::starting(const DownloadStart &start)
{
    if (start.continuing) {
        m_done = start.held;
        m_total = start.total;
    } else {
        m_console.error(QStringLiteral("开始下载 ") + m_shownPath + QLatin1Char('\n'));
    }
    m_line.show(m_done, m_total, 0, true);
}

void ConsoleView::reconnecting(const TransferState &state)
{
    m_done = state.offset;
    m_line.say(QStringLiteral("异常中断，重新连接……"));
}

void ConsoleView::workBegin(const TransferState &state)
{
    m_done = state.offset;
    // As the window's size label: the first total the loop hands over stays.
    if (m_total == 0)
        m_total = state.total;
    m_speed.begin(m_clock.elapsed());
}

void ConsoleView::work(const TransferState &state, qint64 count)
{
    // count is relative to the offset: resumed at 1000 with 500 received, 1500 are done, while the
    // speed is fed only the 500.
    m_done = state.offset + count;
    m_bytesPerSecond = m_speed.update(count, m_clock.elapsed());
    m_line.show(m_done, m_total, m_bytesPerSecond, m_total > 0 && m_done >= m_total);
}

void ConsoleView::problem(TransferProblem problem)
{
    const QString text = transferProblemText(problem);
    if (!text.isEmpty())
        m_line.say(text);
}

void ConsoleView::finish()
{
    m_line.finish();
}

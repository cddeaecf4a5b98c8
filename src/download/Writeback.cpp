#include "download/Writeback.h"

#include <fcntl.h>

Writeback::Writeback(int fd, qint64 step, StartWrite startWrite)
    : m_fd(fd), m_step(qMax<qint64>(1, step)), m_startWrite(std::move(startWrite))
{
}

Writeback::~Writeback()
{
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void Writeback::written(qint64 end)
{
    if (end < m_handedTo) {
        // The file was cut back: what lies beyond its end now is written again later.
        m_handedTo = end;
        const std::lock_guard lock(m_mutex);
        m_target = qMin(m_target, end);
        m_started = qMin(m_started, end);
        return;
    }
    if (end - m_handedTo < m_step)
        return;
    m_handedTo = end;
    {
        const std::lock_guard lock(m_mutex);
        if (m_failed)
            return;
        m_target = end;
        if (!m_thread.joinable())
            m_thread = std::thread(&Writeback::run, this);
    }
    m_wake.notify_one();
}

void Writeback::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || m_target > m_started; });
        if (m_quit)
            return;
        // Counted as started before it runs: a cut back meanwhile lowers the mark again, so
        // that bytes written anew after it get a request of their own.
        const qint64 from = m_started;
        m_started = m_target;
        const qint64 to = m_started;
        lock.unlock();
        const bool ok = m_startWrite(m_fd, from, to - from);
        lock.lock();
        if (!ok) {
            m_failed = true;
            return;
        }
    }
}

bool Writeback::startWriting(int fd, qint64 from, qint64 length)
{
    return ::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE) == 0;
}

#include "app/OutputFile.h"

#include "download/Writeback.h"

#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

OutputFile::OutputFile(const QString &path) : m_file(path)
{
}

OutputFile::~OutputFile()
{
    close();
}

bool OutputFile::create()
{
    return open() && empty();
}

bool OutputFile::open()
{
    // ReadWrite does not truncate on open: the lock has to be ours before anything is cut.
    // Unbuffered: the transfer writes whole blocks, which a buffer would only copy once more.
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false;
    if (::flock(m_file.handle(), LOCK_EX | LOCK_NB) != 0) {
        m_file.close();
        return false;
    }
    m_locked = true;
    m_writeback = std::make_unique<Writeback>(m_file.handle());
    return true;
}

bool OutputFile::empty()
{
    // Truncating marks the file as replaced, and ext4 then writes all of it out when it is
    // closed; a new, empty file has nothing to cut.
    if (m_file.size() != 0 && !m_file.resize(0)) {
        close();
        return false;
    }
    return true;
}

bool OutputFile::appendOnly()
{
    const int flags = m_file.isOpen() ? ::fcntl(m_file.handle(), F_GETFL) : -1;
    return flags != -1 && ::fcntl(m_file.handle(), F_SETFL, flags | O_APPEND) == 0;
}

void OutputFile::written(qint64 end)
{
    if (m_writeback)
        m_writeback->written(end);
}

bool OutputFile::sync()
{
    if (!m_file.isOpen() || !m_file.flush())
        return false;
    // The disk may take seconds for the last of a large file: the window keeps working while a
    // thread of its own waits for it.
    const int fd = m_file.handle();
    std::atomic<bool> synced{false};
    QEventLoop loop;
    // The background writes are let go first (their thread may be waiting for the disk too).
    const std::unique_ptr<QThread> waiter(QThread::create([this, fd, &synced] {
        m_writeback.reset();
        synced = ::fdatasync(fd) == 0;
    }));
    QObject::connect(waiter.get(), &QThread::finished, &loop, &QEventLoop::quit);
    waiter->start();
    loop.exec();
    waiter->wait();
    return synced;
}

bool OutputFile::isWholeAtPath(qint64 size) const
{
    if (!m_file.isOpen())
        return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(m_file.handle(), &held) != 0
        || ::stat(QFile::encodeName(m_file.fileName()).constData(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0
           && named.st_size == size;
}

void OutputFile::close()
{
    m_writeback.reset(); // its thread uses the descriptor
    if (!m_file.isOpen())
        return;
    m_file.flush();
    if (m_locked) {
        ::flock(m_file.handle(), LOCK_UN);
        m_locked = false;
    }
    m_file.close();
}

#include "download/OutputFile.h"

#include "download/Writeback.h"

#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

OutputFile::OutputFile(const QString &path) : m_path(path)
{
}

OutputFile::~OutputFile()
{
    close();
}

namespace {

OutputOpen kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return OutputOpen::Opened;
    if (S_ISFIFO(mode))
        return OutputOpen::Fifo;
    if (S_ISSOCK(mode))
        return OutputOpen::Socket;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return OutputOpen::Device;
    if (S_ISDIR(mode))
        return OutputOpen::Folder;
    return OutputOpen::Special;
}

} // namespace

OutputOpen OutputFile::open()
{
    const QByteArray name = QFile::encodeName(m_path);
    // Opening a device or a pipe may itself do something (a pipe without a reader blocks), so
    // the kind is looked at first, and again on what was opened, in case the name changed.
    struct stat named {};
    if (::stat(name.constData(), &named) == 0 && kindOf(named.st_mode) != OutputOpen::Opened)
        return kindOf(named.st_mode);
    // No O_TRUNC: the lock has to be ours before anything is cut.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno == EISDIR ? OutputOpen::Folder : OutputOpen::Failed;
    struct stat opened {};
    OutputOpen outcome = ::fstat(fd, &opened) == 0 ? kindOf(opened.st_mode) : OutputOpen::Failed;
    const int flags = ::fcntl(fd, F_GETFL);
    if (outcome == OutputOpen::Opened && (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
        outcome = OutputOpen::Failed;
    if (outcome == OutputOpen::Opened && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        outcome = errno == EWOULDBLOCK ? OutputOpen::Locked : OutputOpen::Failed;
    // Unbuffered: the transfer writes whole blocks, which a buffer would only copy once more.
    if (outcome == OutputOpen::Opened
        && !m_file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        outcome = OutputOpen::Failed;
    if (outcome != OutputOpen::Opened) {
        ::close(fd);
        return outcome;
    }
    m_locked = true;
    m_writeback = std::make_unique<Writeback>(m_file.handle());
    return OutputOpen::Opened;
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
    return namedSize() == size;
}

bool OutputFile::isAtPath() const
{
    return namedSize() >= 0;
}

qint64 OutputFile::namedSize() const
{
    if (!m_file.isOpen())
        return -1;
    struct stat held {};
    struct stat named {};
    if (::fstat(m_file.handle(), &held) != 0 || ::stat(QFile::encodeName(m_path).constData(), &named) != 0)
        return -1;
    const bool same = held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink > 0;
    return same ? qint64(named.st_size) : -1;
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

bool peekRegularFile(const QString &path, const std::function<bool(int, qint64)> &look)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat named {};
    if (::stat(name.constData(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    // A shared lock is refused while a download holds its exclusive one; closing lets it go.
    const bool answer = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)
                        && ::flock(fd, LOCK_SH | LOCK_NB) == 0 && look(fd, opened.st_size);
    ::close(fd);
    return answer;
}

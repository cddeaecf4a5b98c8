/*
 * Wraps the raw POSIX calls for writing, reading, creating and syncing so that short transfers and
 * interrupting signals do not reach the callers, who own the descriptors and close them.
 */
#include "settings/DurableFile.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace DurableFile {

bool writeAll(int fd, const void *data, size_t size)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write() may take fewer bytes than asked, so the loop goes on with the rest.
        p += n;
        size -= size_t(n);
    }
    return true;
}

qint64 readFully(int fd, void *buffer, size_t size)
{
    auto *p = static_cast<char *>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file is no error: the caller sees it as a count smaller than size.
        if (n == 0)
            break;
        got += size_t(n);
    }
    return qint64(got);
}

int createTemporary(const QByteArray &prefix, mode_t mode, QByteArray *path)
{
    // A name another process took in the meantime is simply passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = prefix + QByteArray::number(QRandomGenerator::global()->generate64(), 36)
                                + ".tmp";
        // O_EXCL makes the check and the creation one step, so an existing file or link is not
        // opened but gives EEXIST and a new name.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR)
            return -1;
    }
    return -1;
}

void syncFolder(const QByteArray &folder)
{
    // Nothing is reported on failure: by now the rename or link has already happened.
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace DurableFile

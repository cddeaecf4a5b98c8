/*
 * Reads and resets the kernel's figures for this process through /proc, and takes CPU time from
 * getrusage().
 */
#include "ProcessStats.h"

#include <QByteArray>
#include <QFile>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

qint64 statusKiB(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the whole field name match, not just its beginning.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        // "VmRSS:    1234 kB" becomes "1234 kB" once trimmed, and its first word gives 1234.
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool resetPeakRss()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are summed apart, then joined.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

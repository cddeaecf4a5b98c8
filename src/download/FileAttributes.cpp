/*
 * Reads, writes and removes extended attributes through a borrowed descriptor, turning the errno
 * of a failing call into a status that callers can branch on.
 */
#include "download/FileAttributes.h"

#include <cerrno>

#include <sys/xattr.h>

namespace {

AttributeStatus statusOf(int error)
{
    switch (error) {
    case ENODATA:
        return AttributeStatus::Missing;
    case ENOTSUP:
        return AttributeStatus::NotSupported;
    // ERANGE, from a value larger than the buffer in get(), ends here too.
    default:
        return AttributeStatus::Failed;
    }
}

} // namespace

AttributeValue FdFileAttributes::get(const char *name, int maxSize) const
{
    // Left uninitialized because truncate() below cuts it to the bytes fgetxattr filled.
    QByteArray buffer(qMax(maxSize, 0), Qt::Uninitialized);
    // One read with a bounded buffer: a value that grew in between shows as ERANGE.
    const ssize_t got = ::fgetxattr(m_fd, name, buffer.data(), size_t(buffer.size()));
    if (got < 0)
        return {statusOf(errno), {}};
    buffer.truncate(qsizetype(got));
    return {AttributeStatus::Ok, buffer};
}

AttributeStatus FdFileAttributes::set(const char *name, const QByteArray &value)
{
    // Flags of 0 create the attribute or replace an existing one.
    if (::fsetxattr(m_fd, name, value.constData(), size_t(value.size()), 0) != 0)
        return statusOf(errno);
    return AttributeStatus::Ok;
}

AttributeStatus FdFileAttributes::remove(const char *name)
{
    if (::fremovexattr(m_fd, name) != 0 && errno != ENODATA)
        return statusOf(errno);
    return AttributeStatus::Ok;
}

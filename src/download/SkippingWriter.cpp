#include "download/SkippingWriter.h"

#include "download/FlvWalker.h"

#include <QFileDevice>

SkippingWriter::SkippingWriter(QIODevice &target, const bool *stopFlag, QObject *parent)
    : QIODevice(parent), m_target(target), m_stopFlag(stopFlag)
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

void SkippingWriter::restart(qint64 skip)
{
    m_skip = qMax<qint64>(skip, 0);
    m_stored = 0;
    m_blocked = false;
    m_storeFailed = false;
    m_noSpace = false;
}

void SkippingWriter::setBlocked(bool blocked)
{
    m_blocked = blocked;
}

qint64 SkippingWriter::readData(char *, qint64)
{
    return -1;
}

bool SkippingWriter::cutTarget()
{
    auto *file = qobject_cast<QFileDevice *>(&m_target);
    // Truncating marks a file as replaced, and ext4 then writes all of it out when it is
    // closed; an empty file has nothing to cut.
    if (file && file->size() != 0 && !file->resize(0))
        return false;
    if (!m_target.seek(0))
        return false;
    m_replacePending = false;
    return true;
}

qint64 SkippingWriter::writeData(const char *data, qint64 size)
{
    if (m_blocked || (m_stopFlag && *m_stopFlag))
        return -1;
    const qint64 passing = qMin(m_skip, size);
    m_skip -= passing;
    qint64 offset = passing;
    if (offset < size && m_replacePending && !cutTarget()) {
        m_storeFailed = true;
        return -1;
    }
    while (offset < size) {
        const qint64 n = m_target.write(data + offset, size - offset);
        if (n <= 0) {
            // Whatever reached the target stays counted; the transfer ends here.
            m_storeFailed = true;
            // Qt reports ENOSPC as a resource error.
            if (const auto *file = qobject_cast<QFileDevice *>(&m_target))
                m_noSpace = file->error() == QFileDevice::ResourceError;
            return -1;
        }
        if (m_walker)
            m_walker->feed(data + offset, n);
        offset += n;
        m_stored += n;
    }
    return size;
}

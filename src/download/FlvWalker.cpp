#include "download/FlvWalker.h"

#include <cstring>
#include <limits>

namespace {

constexpr char kSignature[] = "FLV";
constexpr int kHeaderBytes = 9;
constexpr int kSizeBytes = 4;      // the size of the tag before
constexpr int kLinkBytes = 4 + 11; // that size, then the next tag's header

enum TagType : unsigned char { Audio = 8, Video = 9, Script = 18 };

quint32 bigEndian(const unsigned char *p, int bytes)
{
    quint32 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Bytes a text page is made of: printable ASCII, line and page breaks, and anything above
// 0x7f (UTF-8 or a legacy Chinese encoding). Binary formats show control bytes early.
bool isText(unsigned char c)
{
    return (c >= 0x20 && c != 0x7f) || (c >= '\t' && c <= '\r');
}

} // namespace

void FlvWalker::feed(const char *data, qint64 size)
{
    if (!m_signature && m_pos < kSniffBytes && m_textRun == m_pos)
        sniff(data, size);
    while (size > 0) {
        switch (m_stage) {
        case Stage::Stopped:
            m_pos += size;
            return;
        case Stage::Skip: {
            const qint64 n = qMin(size, m_skipEnd - m_pos);
            m_pos += n;
            data += n;
            size -= n;
            if (m_pos == m_skipEnd) {
                m_stage = Stage::Link;
                m_have = 0;
            }
            break;
        }
        case Stage::Header:
        case Stage::Link: {
            const int target = m_stage == Stage::Header ? kHeaderBytes
                               : m_have < kSizeBytes    ? kSizeBytes
                                                        : kLinkBytes;
            const int n = int(qMin<qint64>(target - m_have, size));
            std::memcpy(m_buf + m_have, data, size_t(n));
            const int before = m_have;
            m_have += n;
            m_pos += n;
            data += n;
            size -= n;
            if (m_stage == Stage::Header) {
                for (int i = before; i < qMin(m_have, 3); ++i) {
                    if (m_buf[i] != static_cast<unsigned char>(kSignature[i])) {
                        m_stage = Stage::Stopped; // not an FLV file: no verdict of ours
                        break;
                    }
                }
                if (m_stage == Stage::Stopped)
                    break;
                m_signature = m_have >= 3;
                if (m_have == kHeaderBytes)
                    takeHeader();
            } else if (m_have == kSizeBytes) {
                takeSize();
            } else if (m_have == kLinkBytes) {
                takeTagHeader();
            }
            break;
        }
        }
    }
}

void FlvWalker::sniff(const char *data, qint64 size)
{
    const qint64 n = qMin(size, kSniffBytes - m_pos);
    qint64 i = 0;
    while (i < n && isText(static_cast<unsigned char>(data[i])))
        ++i;
    m_textRun += i;
}

void FlvWalker::takeHeader()
{
    // The header says where the first tag's size field begins; readers follow it.
    const quint32 firstTag = bigEndian(m_buf + 5, 4);
    if (firstTag < quint32(kHeaderBytes)) {
        breakChain();
        return;
    }
    m_stage = Stage::Skip;
    m_skipEnd = firstTag;
    if (m_pos == m_skipEnd) {
        m_stage = Stage::Link;
        m_have = 0;
    }
}

void FlvWalker::takeSize()
{
    if (bigEndian(m_buf, kSizeBytes) != m_lastTagSize)
        ++m_sizeNotes;
    if (m_lastTagSize > 0) {
        ++m_tags;
        m_wholeUpTo = m_pos;
    }
}

void FlvWalker::takeTagHeader()
{
    const unsigned char *tag = m_buf + kSizeBytes;
    const unsigned char type = tag[0] & 0x1f; // bit 5 is the filter (encryption) flag
    const bool knownType = type == Audio || type == Video || type == Script;
    if ((tag[0] & 0xc0) != 0 || !knownType || bigEndian(tag + 8, 3) != 0) {
        breakChain();
        return;
    }
    const quint32 dataSize = bigEndian(tag + 1, 3);
    m_lastTagSize = 11 + dataSize;
    if (m_joinAt >= 0 && --m_joinTagsLeft == 0)
        m_joinAt = -1; // the join is vouched for
    m_stage = Stage::Skip;
    m_skipEnd = m_pos + dataSize;
    if (dataSize == 0) {
        m_stage = Stage::Link;
        m_have = 0;
    }
}

void FlvWalker::breakChain()
{
    m_broken = true;
    m_stage = Stage::Stopped;
    if (m_joinAt >= 0)
        m_joinFailed = true;
}

qint64 FlvWalker::skippable() const
{
    if (!m_signature && m_pos < kSniffBytes)
        return 0; // still telling text from binary
    switch (m_stage) {
    case Stage::Stopped:
        return std::numeric_limits<qint64>::max() - m_pos;
    case Stage::Skip:
        return m_skipEnd - m_pos;
    case Stage::Header:
    case Stage::Link:
        break;
    }
    return 0;
}

void FlvWalker::skip(qint64 size)
{
    m_pos += size;
    if (m_stage == Stage::Skip && m_pos == m_skipEnd) {
        m_stage = Stage::Link;
        m_have = 0;
    }
}

void FlvWalker::abandon()
{
    m_abandoned = true;
    m_stage = Stage::Stopped;
    m_joinAt = -1;
    m_joinFailed = false;
}

void FlvWalker::markJoin()
{
    // Only a sound FLV chain can tell a wrong continuation from an unusual file.
    if (m_stage == Stage::Stopped || !m_signature)
        return;
    if (m_joinAt < 0)
        m_joinAt = m_pos;
    m_joinTagsLeft = kJoinTags;
}

FlvCheck FlvWalker::verdict(qint64 fileSize) const
{
    if (m_abandoned || fileSize != m_pos || m_pos == 0)
        return {};
    if (!m_signature) {
        if (m_stage != Stage::Stopped)
            return {FlvVerdict::Broken, 0}; // the file ends inside the signature
        if (m_textRun == qMin(m_pos, kSniffBytes))
            return {FlvVerdict::WebPage, 0};
        return {};
    }
    // A header without a single tag holds no video.
    if (!m_broken && m_stage == Stage::Link && m_have == kSizeBytes && m_tags > 0)
        return {FlvVerdict::Verified, 0};
    return {FlvVerdict::Broken, m_wholeUpTo};
}

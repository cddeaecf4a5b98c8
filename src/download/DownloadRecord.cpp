#include "download/DownloadRecord.h"

#include "download/FileAttributes.h"

namespace {

namespace Names = DownloadRecordNames;

constexpr int kMaxAddress = 8192; // longer addresses are not ours
constexpr int kMaxField = 512;    // a number, a tag, a date
// No video file comes near a pebibyte; a larger total is a damaged or forged record, and
// asking whether to continue "1 of 8 billion gigabytes" would only mislead.
constexpr qint64 kMaxTotal = qint64(1) << 50;

const char *stateText(DownloadRecord::State state)
{
    switch (state) {
    case DownloadRecord::State::Complete:
        return "complete";
    case DownloadRecord::State::Verified:
        return "verified";
    case DownloadRecord::State::Partial:
        break;
    }
    return "partial";
}

// A field that may be absent: nullopt when it is present but unusable.
std::optional<QByteArray> optionalField(const FileAttributes &attributes, const char *name, int maxSize)
{
    const AttributeValue got = attributes.get(name, maxSize);
    if (got.status == AttributeStatus::Missing)
        return QByteArray();
    if (got.status != AttributeStatus::Ok || got.value.isEmpty())
        return std::nullopt;
    return got.value;
}

bool isDecimal(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool isPrintable(const QByteArray &text)
{
    for (char c : text) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    }
    return true;
}

} // namespace

QByteArray strongEtag(const QByteArray &header)
{
    const QByteArray tag = header.trimmed();
    if (tag.size() < 2 || !tag.startsWith('"') || !tag.endsWith('"') || tag.size() > kMaxField)
        return QByteArray();
    if (!isPrintable(tag) || tag.mid(1, tag.size() - 2).contains('"'))
        return QByteArray();
    return tag;
}

std::optional<DownloadRecord> readDownloadRecord(const FileAttributes &attributes)
{
    DownloadRecord record;

    const AttributeValue state = attributes.get(Names::state, kMaxField);
    if (state.status != AttributeStatus::Ok)
        return std::nullopt;
    if (state.value == "partial")
        record.state = DownloadRecord::State::Partial;
    else if (state.value == "complete")
        record.state = DownloadRecord::State::Complete;
    else if (state.value == "verified")
        record.state = DownloadRecord::State::Verified;
    else
        return std::nullopt;

    const AttributeValue video = attributes.get(Names::video, kMaxAddress);
    if (video.status != AttributeStatus::Ok || video.value.isEmpty() || !isPrintable(video.value))
        return std::nullopt;
    record.videoUrl = QString::fromUtf8(video.value);

    const auto origin = optionalField(attributes, Names::origin, kMaxAddress);
    const auto total = optionalField(attributes, Names::total, kMaxField);
    const auto etag = optionalField(attributes, Names::etag, kMaxField);
    const auto modified = optionalField(attributes, Names::modified, kMaxField);
    if (!origin || !total || !etag || !modified)
        return std::nullopt;
    if (!isPrintable(*origin) || !isPrintable(*modified))
        return std::nullopt;
    record.originUrl = QString::fromUtf8(*origin);
    if (!total->isEmpty()) {
        // Only a size that was announced is written, so 0 is as garbled as "lots".
        if (!isDecimal(*total) || total->toLongLong() <= 0 || total->toLongLong() > kMaxTotal)
            return std::nullopt;
        record.total = total->toLongLong();
    }
    if (!etag->isEmpty() && strongEtag(*etag) != *etag)
        return std::nullopt; // a weak tag is never written, so this is not our record
    record.etag = *etag;
    record.lastModified = *modified;
    return record;
}

bool writeDownloadRecord(FileAttributes &attributes, const DownloadRecord &record)
{
    // The state goes first and last: an earlier record's state must not vouch for new parts.
    if (attributes.remove(Names::state) != AttributeStatus::Ok)
        return false;
    auto put = [&](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            return attributes.remove(name) == AttributeStatus::Ok;
        return attributes.set(name, value) == AttributeStatus::Ok;
    };
    const bool written = put(Names::origin, record.originUrl.toUtf8())
                         && put(Names::video, record.videoUrl.toUtf8())
                         && put(Names::total,
                                record.total > 0 ? QByteArray::number(record.total) : QByteArray())
                         && put(Names::etag, record.etag) && put(Names::modified, record.lastModified)
                         && put(Names::state, stateText(record.state));
    if (!written)
        removeDownloadRecord(attributes);
    return written;
}

bool setDownloadRecordState(FileAttributes &attributes, DownloadRecord::State state)
{
    return attributes.set(Names::state, stateText(state)) == AttributeStatus::Ok;
}

bool removeDownloadRecord(FileAttributes &attributes)
{
    // The state first: without it, whatever else is left is no record.
    bool clean = true;
    for (const char *name :
         {Names::state, Names::video, Names::total, Names::etag, Names::modified, Names::origin}) {
        const AttributeStatus status = attributes.remove(name);
        if (status == AttributeStatus::NotSupported)
            return true;
        if (status != AttributeStatus::Ok)
            clean = false;
    }
    return clean;
}

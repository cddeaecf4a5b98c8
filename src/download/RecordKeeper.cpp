#include "download/RecordKeeper.h"

#include "net/HttpWire.h"

#include <QUrl>

#include <utility>

RecordKeeper::RecordKeeper(std::unique_ptr<FileAttributes> attributes, QString originUrl, QString videoUrl)
    : m_attributes(std::move(attributes)), m_originUrl(std::move(originUrl)), m_videoUrl(std::move(videoUrl))
{
}

namespace {

// The attributes are readable by anyone who can read the file: a password typed into the
// address does not go there.
QString withoutUserInfo(const QString &address)
{
    const QUrl url(address);
    if (url.userInfo().isEmpty())
        return address;
    return url.adjusted(QUrl::RemoveUserInfo).toString(QUrl::FullyEncoded);
}

// A field that the record could not read back (control characters, too long) is left out
// rather than making the whole record unreadable.
QByteArray readable(const QByteArray &value, qsizetype maxSize)
{
    if (value.size() > maxSize)
        return QByteArray();
    for (char c : value) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return QByteArray();
    }
    return value;
}

} // namespace

std::optional<DownloadRecord> RecordKeeper::continuable(qint64 size) const
{
    if (!m_attributes || size <= 0)
        return std::nullopt; // an empty file holds nothing worth a question
    const std::optional<DownloadRecord> record = readDownloadRecord(*m_attributes);
    if (!record || record->state != DownloadRecord::State::Partial || record->videoUrl != m_videoUrl)
        return std::nullopt;
    if (record->total > 0 && size >= record->total)
        return std::nullopt;
    return record;
}

void RecordKeeper::forget()
{
    m_kept = false;
    m_recording = false;
    if (!m_attributes)
        return;
    m_forgotten = readDownloadRecord(*m_attributes);
    removeDownloadRecord(*m_attributes);
}

void RecordKeeper::restoreForgotten()
{
    m_recording = false;
    if (!m_attributes)
        return;
    removeDownloadRecord(*m_attributes); // what begin() may have written for the replacement
    if (m_forgotten)
        writeDownloadRecord(*m_attributes, *m_forgotten);
}

void RecordKeeper::keep()
{
    m_kept = true;
    m_recording = m_attributes != nullptr;
}

void RecordKeeper::begin(qint64 total, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    if (!m_attributes || m_kept)
        return;
    DownloadRecord record;
    record.originUrl = QString::fromUtf8(readable(withoutUserInfo(m_originUrl).toUtf8(), 8192));
    record.videoUrl = m_videoUrl;
    record.total = qMax<qint64>(total, 0);
    record.etag = strongEtag(HttpWire::headerValue(headers, "ETag"));
    record.lastModified = readable(HttpWire::headerValue(headers, "Last-Modified").trimmed(), 512);
    record.state = DownloadRecord::State::Partial;
    m_recording = writeDownloadRecord(*m_attributes, record);
}

void RecordKeeper::complete(bool verified)
{
    if (m_recording)
        setDownloadRecordState(*m_attributes,
                               verified ? DownloadRecord::State::Verified : DownloadRecord::State::Complete);
}

#pragma once

#include "download/DownloadRecord.h"
#include "download/FileAttributes.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

// Keeps the record of one download file for the length of a download: whether the file is
// an unfinished download of the same video, the record written once the first answer's body
// begins, and "complete" once the download is whole on disk. Where the file system keeps no
// attributes nothing is recorded and every step is a no-op.
class RecordKeeper final {
public:
    RecordKeeper(std::unique_ptr<FileAttributes> attributes, QString originUrl, QString videoUrl);

    // The record of an unfinished download of this same video that the file's size bytes
    // can continue; none for another video, a complete one, or a size that does not fit.
    std::optional<DownloadRecord> continuable(qint64 size) const;

    // The file is about to be replaced: its old record goes first.
    void forget();
    // The replacement never began (no byte of it reached the file): the record forget()
    // removed is written back, so that file and record are again as they were.
    void restoreForgotten();
    // Continuing: the file's record stays as it is (begin() leaves it) and is completed at the end.
    void keep();
    // A new download's first answer begins its body: total is the whole size (0 if unknown).
    void begin(qint64 total, const QList<QPair<QByteArray, QByteArray>> &headers);
    // The download is whole on disk (verified: and its video structure is sound to the end).
    // No-op unless a record was written or kept.
    void complete(bool verified = false);

    bool recording() const { return m_recording; }

private:
    std::unique_ptr<FileAttributes> m_attributes;
    QString m_originUrl;
    QString m_videoUrl;
    bool m_recording = false;
    bool m_kept = false;
    std::optional<DownloadRecord> m_forgotten;
};

#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class FileAttributes;

// What a download file says about itself, kept in the file's user attributes so that it moves
// and is deleted with the file: where the video came from, and what the server's file was when
// the download began, so that a later run can continue it and tell whether it still may.
struct DownloadRecord {
    // Verified: complete, and its FLV structure was walked whole to the file's last byte.
    enum class State { Partial, Complete, Verified };

    QString originUrl;       // the play page; may be empty
    QString videoUrl;        // never empty in a record that is read back
    qint64 total = 0;        // the whole video's size; 0 while unknown
    QByteArray etag;         // strong ETag of the first answer, or empty
    QByteArray lastModified; // Last-Modified of the first answer, or empty
    State state = State::Partial;

    bool operator==(const DownloadRecord &) const = default;
};

namespace DownloadRecordNames {
inline constexpr const char *origin = "user.xdg.origin.url"; // read by file managers
inline constexpr const char *video = "user.tavu.video";
inline constexpr const char *total = "user.tavu.total";
inline constexpr const char *etag = "user.tavu.etag";
inline constexpr const char *modified = "user.tavu.modified";
inline constexpr const char *state = "user.tavu.state";
} // namespace DownloadRecordNames

// The record of the file, or none: a missing, unreadable or garbled record is no record.
std::optional<DownloadRecord> readDownloadRecord(const FileAttributes &attributes);
// Writes all of it, state last, so that a record cut short by a crash reads as none. False
// (and nothing left behind, where the file system allows) when any part cannot be written.
bool writeDownloadRecord(FileAttributes &attributes, const DownloadRecord &record);
bool setDownloadRecordState(FileAttributes &attributes, DownloadRecord::State state);
// Removes every part; true when none is left (also when the file system keeps none).
bool removeDownloadRecord(FileAttributes &attributes);

// The validator an ETag header gives: the strong tag itself; nothing for a weak one (W/...)
// or one that is not a quoted tag.
QByteArray strongEtag(const QByteArray &header);

#pragma once

#include "download/DownloadRecord.h"
#include "download/FlvWalker.h"
#include "download/OutputFile.h"
#include "download/TransferLoop.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class FileAttributes;
class HttpClient;
class RecordKeeper;

// The user attributes of an open file, where the download's record is kept.
using FileAttributesOf = std::function<std::unique_ptr<FileAttributes>(int fd)>;

// What is done with a chosen file that holds bytes but is no unfinished download of this video.
enum class OtherContent {
    Replace,        // the user agreed to replace it
    Keep,           // never replace it, not even an empty one: the outcome is Refused
    KeepIfNotEmpty, // replace it only when it holds nothing
};

struct DownloadRequest {
    QString path;        // the file to save into, as the caller chose it
    QString pageAddress; // the play page, recorded as the file's origin; may be empty
    QString videoUrl;    // what is fetched
    OtherContent otherContent = OtherContent::Replace;
    TransferOptions transfer;
    FileAttributesOf attributes; // empty: the file's own (FdFileAttributes)
};

// The answer to NeedsAnswer: what to do with this video's unfinished download.
enum class HeldAnswer { Continue, Restart, Cancel };

enum class DownloadOutcome {
    NeedsAnswer,   // the file is this video's unfinished download (held of total bytes): ask, call again
    Cancelled,     // the answer was Cancel: file and record as they were
    Refused,       // other content that the request keeps: file and record as they were
    OpenFailed,    // the file could not be opened and locked; `open` says why
    FileChanged,   // since the question, the path no longer names the file at the size it described:
                   // nothing was requested, nothing cut
    Complete,      // whole at its path; `flv` says what the video's structure is worth
    HttpError,     // an answer with an error status (`status`) ended it
    NotReached,    // the first request could not be made at all
    SourceChanged, // the server's file is no longer the one held; the file keeps what it held
    Empty,         // the server's file is empty
    NoProgress,    // answer after answer added nothing
    Stopped,       // stop() ended it: bytes and record stay, a later run continues them
    FileGone,      // while it ran, the path stopped naming the file (moved, deleted, replaced)
};

struct DownloadResult {
    DownloadOutcome outcome = DownloadOutcome::Cancelled;
    OutputOpen open = OutputOpen::Opened; // OpenFailed: why
    qint64 held = 0;                      // NeedsAnswer: what the file holds
    qint64 total = 0;      // NeedsAnswer: the recorded total; at the end: the total as known; 0 if unknown
    int status = 0;        // HttpError, SourceChanged, NoProgress: the last HTTP status
    qint64 fileSize = 0;   // at the end: what the download holds
    FlvCheck flv;          // Complete: the walk of the video's structure
    bool recorded = false; // Complete: synced to the disk and recorded as complete

    // Complete, but what was saved is a web page or a video damaged on the server.
    bool damaged() const;
};

// What the view is told once the answer is settled, before the first request.
struct DownloadStart {
    bool continuing = false;
    qint64 held = 0;  // continuing: the bytes kept from the earlier run
    qint64 total = 0; // continuing: the recorded total; 0 if unknown
};

// The caller's view of a running download.
class DownloadView : public TransferView {
public:
    virtual void starting(const DownloadStart &) {}
};

// One video saved into one file: checks and locks the file, reads its record, decides what
// the bytes it holds allow, runs the transfer loop, judges the outcome and completes the
// record. It never asks: the question to continue comes back as NeedsAnswer.
//
//     VideoDownload download(http, request);      // http: proxy and profile set by the caller
//     DownloadResult result = download.run(view);
//     if (result.outcome == DownloadOutcome::NeedsAnswer)
//         result = download.run(view, ask(result.held, result.total));
//
// An answer given with the first call is used only if the file turns out to be this video's
// unfinished download. The file stays locked from the first call to the end. Every outcome
// but NeedsAnswer is final: the file is closed, and a further call returns the same result.
class VideoDownload final {
public:
    VideoDownload(HttpClient &http, DownloadRequest request);
    ~VideoDownload();
    VideoDownload(const VideoDownload &) = delete;
    VideoDownload &operator=(const VideoDownload &) = delete;

    DownloadResult run(DownloadView &view, std::optional<HeldAnswer> answer = std::nullopt);

    // Ends the download as Stopped at its next block or pause; the file and its record stay for
    // a later run. Safe from the view's calls and from handlers that run while the download
    // waits (a window's close, an interrupt read from the event loop); not from a signal handler.
    void stop();
    bool running() const { return m_running; }

private:
    class ViewRelay;

    DownloadResult settleAndRun(DownloadView &view, std::optional<HeldAnswer> answer);
    std::optional<DownloadResult> openTarget();
    std::optional<DownloadResult> settleHeld(HeldAnswer answer);
    std::optional<DownloadResult> settleOther();
    DownloadResult ended(DownloadOutcome outcome);
    DownloadResult transfer(DownloadView &view);
    DownloadResult judge(const TransferResult &loop);
    void lookAtPath(bool fromTimer);

    HttpClient &m_http;
    DownloadRequest m_request;
    OutputFile m_output;
    std::unique_ptr<RecordKeeper> m_record;
    std::optional<DownloadRecord> m_earlier; // the unfinished download the file holds
    qint64 m_heldBytes = 0;                  // its size when it was opened
    std::optional<HeldFile> m_held;          // continuing: what the loop checks the server against
    bool m_opened = false;
    bool m_running = false;
    bool m_stop = false;
    bool m_gone = false;
    std::optional<DownloadResult> m_final;
    QElapsedTimer m_sinceLook; // since the path was last looked at
    QTimer m_pathWatch;        // looks at the path while no bytes arrive
};

// Whether choosing path leads to the question to continue, looked at without a lock (so
// run() checks again once the file is locked).
bool offersToContinue(const QString &path, const QString &videoUrl, const FileAttributesOf &attributes = {});

// The user attributes of an open file, as the real file system keeps them.
std::unique_ptr<FileAttributes> ownFileAttributes(int fd);

#pragma once

#include "download/FlvWalker.h"

#include <QByteArray>
#include <QString>

#include <optional>

class HttpClient;
class QFile;
struct ResponseStart;

// Why the loop keeps retrying, when the reason is worth telling the user.
enum class TransferProblem {
    None,
    DiskFull,        // the file system has no room left; waiting for space
    WriteFailed,     // writing the file failed for another reason
    UnusableAnswers, // the server keeps answering resumed requests in a form that cannot be used
};

// Where a download stands; the loop alone decides both values.
struct TransferState {
    qint64 offset = 0; // bytes in the file before the current request
    qint64 total = 0;  // the first answer's announced length; 0 while unknown
};

// What the loop reports; the window shows it. A view holds no rule of the download.
class TransferView {
public:
    virtual ~TransferView() = default;
    virtual void reconnecting(const TransferState &state) = 0; // a pass resumes from state.offset
    // The body of an answer begins, and its bytes continue the file.
    virtual void workBegin(const TransferState &state) = 0;
    // state.offset + count bytes are in the file.
    virtual void work(const TransferState &state, qint64 count) = 0;
    virtual void problem(TransferProblem) {} // shown until data flows again
    // The first answer of the download whose body goes into the file; state.total is decided.
    virtual void firstBody(const TransferState &, const ResponseStart &) {}
};

enum class TransferOutcome {
    Complete,      // the file holds the whole video: the total was reached, or a body without a
                   // known length ended normally, or the server says the file has our size
    HttpError,     // an answer with an error status ended the download
    Stopped,       // stop was set from outside
    NotReached,    // the first request could not be made at all; nothing received
    SourceChanged, // the server's file is no longer the one being resumed; the file is untouched
    Empty,         // the server's whole file is empty: there is nothing to save, no video
    NoProgress,    // answer after answer added nothing to the file; asking again would only repeat
};

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Complete;
    int status = 0; // the HTTP status for HttpError
    qint64 fileSize = 0;
    qint64 total = 0; // the download's total as the loop knows it at the end; 0 if unknown
    FlvCheck flv;     // Complete: what the walk of the video's structure says of the file
    // Without held: the bytes the file held before the loop were never cut, because no byte of
    // a new body arrived.
    bool heldBytesKept = false;
};

struct TransferOptions {
    int firstPauseMs = 1000;       // pause after a pass that received nothing ...
    int maxPauseMs = 4000;         // ... growing to this
    int unusableBeforeProblem = 3; // unusable answers in a row before the user is told
    // Answered passes in a row that leave the file as long as it was before the download ends
    // as NoProgress. Passes that failed to write (a full disk) or got no answer at all do not
    // count: those wait, with pauses, for the disk or the network to come back.
    int passesWithoutGrowth = 20;
};

// What an earlier run learnt of the server's file whose first bytes the file holds.
struct HeldFile {
    qint64 total = 0;        // 0 if unknown
    QByteArray etag;         // strong ETag, or empty
    QByteArray lastModified; // or empty
};

// Fetches url into file (opened for writing) and resumes with "range: bytes=N-"
// after every interruption (also when the total is unknown) until complete, an error
// status, a changed file on the server, or stop. stop is set from outside (while the loop
// waits, by a handler run from the event loop) and read after every request and pause.
// Only ever appends to the file and leaves it open. Without held, whatever the file holds is
// replaced: it stays until the first byte of a new body arrives, so that a start that fails
// before (an error status, no connection, an empty answer) leaves it as it was. The file's FLV
// structure is walked as it is written; a resume whose first tags break a sound chain is
// another file's: its bytes are taken back and the download ends as SourceChanged.
// The client's OnWorkBegin and OnWork are the loop's while it runs and empty afterwards.
// With held, the file's bytes are an earlier run's: the first pass resumes from the file's
// size, and a first answer that disagrees with held ends in SourceChanged. A pass that
// does not lengthen the file is followed by a pause.
TransferResult runTransferLoop(HttpClient &http, QFile &file, const QString &url, const bool &stop,
                               TransferView &view, const TransferOptions &options = {},
                               const std::optional<HeldFile> &held = std::nullopt);

#pragma once

#include <QString>

class HttpClient;
class QFile;

// The window's fields the loop works on (they stay the window's; the loop only uses them).
struct TransferFields {
    qint64 &WorkedCount; // bytes in the file before the current request
    qint64 &MaxCount;    // announced total; 0 until known (set by the display's begin handler)
    bool &IsClose;       // stop flag; the close confirmation sets it
};

// What the loop shows and how it waits; the window implements it.
// Why the loop keeps retrying, when the reason is worth telling the user.
enum class TransferProblem {
    None,
    DiskFull,         // the file system has no room left; waiting for space
    WriteFailed,      // writing the file failed for another reason
    UnusableAnswers,  // the server keeps answering resumed requests in a form that cannot be used
};

class TransferView {
public:
    virtual ~TransferView() = default;
    virtual void reconnecting() = 0;                 // a pass resumes from WorkedCount
    // Body of an answer begins. The first answer of a download gives the total; later ones
    // pass 0 while the total is still unknown, so that the rest of a file never poses as it.
    virtual void workBegin(qint64 announced) = 0;
    virtual void work(qint64 count) = 0;             // WorkedCount + count bytes are in the file
    virtual void problem(TransferProblem) {}         // shown until data flows again
};

enum class TransferOutcome {
    Complete,      // the file holds the whole video: the total was reached, or a body without a
                   // known length ended normally, or the server says the file has our size
    HttpError,     // an answer with an error status ended the download
    Stopped,       // IsClose was set from outside
    NotReached,    // the first request could not be made at all; nothing received
    SourceChanged, // the server's file is no longer the one being resumed; the file is untouched
};

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Complete;
    int status = 0;      // the HTTP status for HttpError
    qint64 fileSize = 0;
    qint64 total = 0;    // the download's total as the loop knows it at the end; 0 if unknown
};

struct TransferOptions {
    int firstPauseMs = 1000; // pause after a pass that received nothing ...
    int maxPauseMs = 4000;   // ... growing to this
    int unusableBeforeProblem = 3; // unusable answers in a row before the user is told
};

// Fetches url into file (opened for writing, empty) and resumes with "range: bytes=N-"
// after every interruption (also when the total is unknown) until complete, an error
// status, a changed file on the server, or IsClose. Starts by zeroing WorkedCount and
// MaxCount and clearing IsClose; sets IsClose when it ends. Only ever appends to the file,
// never empties it, and leaves it open.
// The client's OnWorkBegin and OnWork are the loop's while it runs and empty afterwards.
TransferResult runTransferLoop(HttpClient &http, QFile &file, const QString &url,
                               TransferFields fields, TransferView &view,
                               const TransferOptions &options = {});

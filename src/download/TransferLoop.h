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
class TransferView {
public:
    virtual ~TransferView() = default;
    virtual void reconnecting() = 0;                 // a pass resumes from WorkedCount
    virtual void workBegin(qint64 announced) = 0;    // body of an answer begins
    virtual void work(qint64 count) = 0;             // WorkedCount + count bytes are in the file
};

enum class TransferOutcome {
    Complete,      // the file holds the announced total
    HttpError,     // an answer with an error status ended the download
    Stopped,       // IsClose was set from outside
    NotReached,    // the first request could not be made at all; nothing received
    LengthUnknown, // the first answer announced no length: one pass only
};

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Complete;
    int status = 0;      // the HTTP status for HttpError
    qint64 fileSize = 0;
};

struct TransferOptions {
    int firstPauseMs = 1000; // pause after a pass that received nothing ...
    int maxPauseMs = 4000;   // ... growing to this
};

// Fetches url into file (opened for writing, empty) and resumes with "range: bytes=N-"
// after every interruption, until complete, an error status, or IsClose. Starts by zeroing
// WorkedCount and MaxCount and clearing IsClose; sets IsClose when it ends. Only appends to
// the file (it is never emptied unless the server's copy changed size) and leaves it open.
// The client's OnWorkBegin and OnWork are the loop's while it runs and empty afterwards.
TransferResult runTransferLoop(HttpClient &http, QFile &file, const QString &url,
                               TransferFields fields, TransferView &view,
                               const TransferOptions &options = {});

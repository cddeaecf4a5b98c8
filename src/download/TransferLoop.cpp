#include "download/TransferLoop.h"

#include "download/FlvWalkerFile.h"
#include "download/SkippingWriter.h"
#include "net/HttpClient.h"
#include "net/HttpWire.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

namespace {

// Waits without freezing the thread's events; returns early once stop is set.
void pause(int ms, const bool &stop)
{
    if (ms <= 0 || stop)
        return;
    if (!QAbstractEventDispatcher::instance()) {
        QThread::msleep(ulong(ms));
        return;
    }
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    QTimer wake; // makes sure the wait for events ends when the time is up
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!stop && !deadline.hasExpired()) {
        if (!wake.isActive())
            wake.start(int(qMax<qint64>(1, deadline.remainingTime())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

class HandlerGuard final {
public:
    explicit HandlerGuard(HttpClient &http) : m_http(http) {}
    ~HandlerGuard()
    {
        m_http.OnWorkBegin = nullptr;
        m_http.OnWork = nullptr;
    }
    HandlerGuard(const HandlerGuard &) = delete;
    HandlerGuard &operator=(const HandlerGuard &) = delete;

private:
    HttpClient &m_http;
};

bool isResumable(int status)
{
    return status == 200 || status == 206;
}

// How the answer whose body begins fits the file.
enum class Fit {
    Continue, // its bytes (after `skip` already held) continue the file
    Unusable, // cannot be placed; the pass counts as an interruption
    Changed,  // belongs to another version of the file
};

struct Placement {
    Fit fit = Fit::Continue;
    qint64 skip = 0;
};

// offset: bytes in the file; total: the download's total, 0 while unknown.
Placement place(int status, const HttpWire::Headers &headers, qint64 announced, qint64 offset, qint64 total)
{
    if (status == 206) {
        if (HttpWire::headerValue(headers, "Content-Type").trimmed().toLower().startsWith("multipart/"))
            return {Fit::Unusable};
        const HttpWire::ContentRange range = HttpWire::parseContentRange(
            HttpWire::headerValue(headers, "Content-Range"));
        if (!range.valid || range.first < 0)
            return {Fit::Unusable};
        if (range.total >= 0 && ((total > 0 && range.total != total) || range.total < offset))
            return {Fit::Changed};
        // A length line that contradicts the range (or cannot be read) leaves its end unknown.
        const bool lengthLine = !HttpWire::isChunked(headers)
                                && !HttpWire::headerValues(headers, "Content-Length").isEmpty();
        if (lengthLine && announced != range.last - range.first + 1)
            return {Fit::Unusable};
        if (range.first > offset || range.last < offset)
            return {Fit::Unusable}; // a hole, or nothing new
        return {Fit::Continue, offset - range.first};
    }
    if (offset == 0)
        return {Fit::Continue};
    // The server ignored the range and sends the whole file again.
    if (announced > 0 && ((total > 0 && announced != total) || announced < offset))
        return {Fit::Changed};
    return {Fit::Continue, offset};
}

// The whole file's size that an answer gives: a range's total, or a plain answer's length.
qint64 wholeSize(const ResponseStart &answer)
{
    if (answer.status != 206)
        return answer.announced;
    const HttpWire::ContentRange range = HttpWire::parseContentRange(
        HttpWire::headerValue(answer.headers, "Content-Range"));
    return qMax<qint64>(range.total, 0);
}

// A validator that both sides carry must be equal; one side without it proves nothing.
bool sameValidator(const QByteArray &held, const QByteArray &sent)
{
    return held.isEmpty() || sent.isEmpty() || held == sent;
}

bool agrees(const HeldFile &held, const ResponseStart &answer)
{
    return sameValidator(held.etag, HttpWire::headerValue(answer.headers, "ETag").trimmed())
           && sameValidator(held.lastModified,
                            HttpWire::headerValue(answer.headers, "Last-Modified").trimmed());
}

// How a download ends, as a pass decides it.
struct Ending {
    TransferOutcome outcome = TransferOutcome::Complete;
    int status = 0;
};

// One run of the loop. Each pass requests what the file lacks, judges the answer as its body
// begins, lets the writer store what continues the file, then decides whether the download has
// ended and paces the next pass.
class TransferRun final {
public:
    TransferRun(HttpClient &http, QFile &file, const bool &stop, TransferView &view,
                const TransferOptions &options, const std::optional<HeldFile> &held);
    TransferResult run(const QString &url);

private:
    qint64 heldSize() const;
    void prepareRequest();
    GetResult request(const QString &url);
    void judgeAnswer(const ResponseStart &answer);
    void acceptBody(const ResponseStart &answer, qint64 skip);
    void written();
    std::optional<Ending> decide(const GetResult &got, int pass, qint64 sizeBefore);
    std::optional<Ending> decideStatus(const GetResult &got);
    std::optional<Ending> decideAnswer(const GetResult &got, int pass, bool *endedNormally);
    std::optional<Ending> decideGrowth(const GetResult &got, qint64 sizeBefore);
    void noteProblem();
    bool pace(bool grew);
    TransferResult finish(const Ending &ending);

    HttpClient &m_http;
    QFile &m_file;
    const bool &m_stop;
    TransferView &m_view;
    const TransferOptions &m_options;
    const std::optional<HeldFile> &m_held;
    SkippingWriter m_writer;
    FlvWalker m_walker;          // the video's own structure, walked in the blocks written to the file
    TransferState m_state;       // offset: the file's size before each request
    bool m_totalDecided = false; // the first answer has begun: its length is the total
    bool m_accepted = false;     // the body of this pass's answer goes into the file
    bool m_checked = true;       // an earlier run's bytes have been checked against the server
    bool m_firstBodySeen = false;
    Fit m_fit = Fit::Continue;
    int m_pauseMs = 0;
    int m_unusableInARow = 0;
    int m_answeredWithoutGrowth = 0;
    TransferProblem m_problem = TransferProblem::None;
};

TransferRun::TransferRun(HttpClient &http, QFile &file, const bool &stop, TransferView &view,
                         const TransferOptions &options, const std::optional<HeldFile> &held)
    : m_http(http), m_file(file), m_stop(stop), m_view(view), m_options(options), m_held(held),
      m_writer(file, &stop), m_pauseMs(options.firstPauseMs)
{
    if (held) {
        // The file's real size, whatever was recorded: that is what it holds.
        m_state.offset = file.size();
        m_state.total = held->total;
        m_totalDecided = held->total > 0;
        m_checked = false;
        if (file.size() > 0)
            primeFlvWalker(m_walker, file);
    } else if (file.size() > 0) {
        m_writer.replaceOnFirstStore();
    }
    m_writer.setWalker(&m_walker);
}

// What the download has in the file: nothing yet while the bytes it replaces are still there.
qint64 TransferRun::heldSize() const
{
    return m_writer.replacePending() ? 0 : m_file.size();
}

TransferResult TransferRun::run(const QString &url)
{
    HandlerGuard guard(m_http);
    m_http.OnWorkBegin = [this](const ResponseStart &answer) { judgeAnswer(answer); };
    m_http.OnWork = [this](qint64) { written(); };
    for (int pass = 0;; ++pass) {
        prepareRequest();
        const qint64 sizeBefore = heldSize();
        const GetResult got = request(url);
        if (const std::optional<Ending> ending = decide(got, pass, sizeBefore))
            return finish(*ending);
    }
}

void TransferRun::prepareRequest()
{
    if (m_state.offset > 0) {
        m_view.reconnecting(m_state);
        m_http.setCustomHeader("range", "bytes=" + QByteArray::number(m_state.offset) + '-');
        if (m_walker.position() != m_state.offset)
            m_walker.abandon(); // the walk no longer matches the file
        m_walker.markJoin();
    }
    if (m_problem != TransferProblem::None)
        m_view.problem(m_problem); // still the reason, until data flows again
}

GetResult TransferRun::request(const QString &url)
{
    m_file.seek(heldSize());
    m_accepted = false;
    m_fit = Fit::Continue;
    m_writer.restart(0);
    m_writer.setBlocked(true); // nothing is stored before the begin handler has placed it
    const GetResult got = m_http.Get(url, m_writer);
    m_file.flush();
    m_state.offset = heldSize();
    return got;
}

// Decides, when an answer's body begins, which of its bytes continue the file.
void TransferRun::judgeAnswer(const ResponseStart &answer)
{
    const Placement placement = place(answer.status, answer.headers, answer.announced, m_state.offset,
                                      m_state.total);
    m_fit = placement.fit;
    if (m_fit == Fit::Continue && !m_checked) {
        m_checked = true;
        if (!agrees(*m_held, answer))
            m_fit = Fit::Changed;
    }
    if (m_fit != Fit::Continue) {
        m_writer.setBlocked(true); // ends the request; nothing of it reaches the file
        return;
    }
    acceptBody(answer, placement.skip);
}

void TransferRun::acceptBody(const ResponseStart &answer, qint64 skip)
{
    m_writer.restart(skip);
    m_accepted = true;
    if (!m_totalDecided) {
        m_totalDecided = true;
        m_state.total = m_held ? wholeSize(answer) : answer.announced;
    }
    if (!m_firstBodySeen) {
        m_firstBodySeen = true;
        m_view.firstBody(m_state, answer);
    }
    m_view.workBegin(m_state);
}

void TransferRun::written()
{
    if (m_walker.joinFailed())
        m_writer.setBlocked(true); // the rest is another file's too
    else if (m_accepted)
        m_view.work(m_state, m_writer.stored());
}

std::optional<Ending> TransferRun::decide(const GetResult &got, int pass, qint64 sizeBefore)
{
    if (m_walker.joinFailed()) {
        // The bytes since the join are another file's: the file again holds what it held.
        m_file.resize(m_walker.joinOffset());
        m_state.offset = m_file.size();
        return Ending{TransferOutcome::SourceChanged, m_http.ResponseCode()};
    }
    if (m_stop)
        return Ending{TransferOutcome::Stopped};
    if (m_fit == Fit::Changed)
        return Ending{TransferOutcome::SourceChanged, m_http.ResponseCode()};
    if (got.outcome == GetOutcome::HttpStatus)
        return decideStatus(got);
    bool endedNormally = false;
    if (std::optional<Ending> ending = decideAnswer(got, pass, &endedNormally))
        return ending;
    if (m_state.total > 0) {
        if (m_state.offset >= m_state.total)
            return Ending{TransferOutcome::Complete};
    } else if (endedNormally) {
        // Without a known length only a body that ended in order is the whole file; one
        // cut by a failure is resumed like any other.
        return Ending{TransferOutcome::Complete};
    }
    noteProblem();
    if (std::optional<Ending> ending = decideGrowth(got, sizeBefore))
        return ending;
    if (!pace(m_state.offset > sizeBefore))
        return Ending{TransferOutcome::Stopped};
    return std::nullopt;
}

std::optional<Ending> TransferRun::decideStatus(const GetResult &got)
{
    const int status = m_http.ResponseCode();
    // "Nothing is left past your offset" with the very size we hold: nothing is missing.
    if (status == 416 && m_state.offset > 0) {
        const HttpWire::ContentRange range = HttpWire::parseContentRange(
            HttpWire::headerValue(got.headers, "Content-Range"));
        // The server's file now has another size than the one an earlier run began.
        const bool otherSize = range.total < m_state.offset
                               || (m_state.total > 0 && range.total != m_state.total);
        if (!m_checked && range.valid && range.first < 0 && otherSize)
            return Ending{TransferOutcome::SourceChanged, status};
        if (range.valid && range.first < 0 && range.total == m_state.offset) {
            m_state.total = range.total;
            return Ending{TransferOutcome::Complete};
        }
    }
    return Ending{TransferOutcome::HttpError, status};
}

std::optional<Ending> TransferRun::decideAnswer(const GetResult &got, int pass, bool *endedNormally)
{
    if (m_accepted) {
        // An answer arrived for this request, so its status is current. A body cut short
        // is an interruption only for the statuses the download expects.
        const int status = m_http.ResponseCode();
        if (!got.ok() && !isResumable(status))
            return Ending{TransferOutcome::HttpError, status};
        // The client also returns when a body is closed before the length it announced.
        *endedNormally = got.ok() && !got.cutShort;
    } else if (got.ok()) {
        // Returned without a body for us, e.g. at the redirect limit.
        const int status = m_http.ResponseCode();
        if (status < 200 || status > 299)
            return Ending{TransferOutcome::HttpError, status};
    } else if (got.answered && isResumable(m_http.ResponseCode())) {
        // The client itself could not take the answer (an unreadable length, say).
        m_fit = Fit::Unusable;
    } else if (pass == 0 && m_fit == Fit::Continue) {
        // No answer at all: the response code left behind is not this request's, and an
        // empty file must not pass for a finished download.
        return Ending{TransferOutcome::NotReached};
    }
    return std::nullopt;
}

void TransferRun::noteProblem()
{
    m_problem = TransferProblem::None;
    if (m_writer.storeFailed())
        m_problem = m_writer.noSpace() ? TransferProblem::DiskFull : TransferProblem::WriteFailed;
    m_unusableInARow = m_fit == Fit::Unusable ? m_unusableInARow + 1 : 0;
    if (m_unusableInARow >= qMax(m_options.unusableBeforeProblem, 1))
        m_problem = TransferProblem::UnusableAnswers;
    if (m_problem != TransferProblem::None)
        m_view.problem(m_problem);
}

std::optional<Ending> TransferRun::decideGrowth(const GetResult &got, qint64 sizeBefore)
{
    // A target that swallows what is written without growing (a device, say) or a server
    // that answers with nothing new would otherwise be asked again and again for ever.
    if (m_state.offset > sizeBefore || m_writer.storeFailed() || !got.answered)
        m_answeredWithoutGrowth = 0;
    else if (++m_answeredWithoutGrowth >= qMax(m_options.passesWithoutGrowth, 1))
        return Ending{TransferOutcome::NoProgress, m_http.ResponseCode()};
    return std::nullopt;
}

// A pass that did not lengthen the file is followed by a pause, longer each time. False when
// stop was set while waiting.
bool TransferRun::pace(bool grew)
{
    if (grew) {
        m_pauseMs = m_options.firstPauseMs;
        return true;
    }
    pause(m_pauseMs, m_stop);
    m_pauseMs = qMin(qMax(m_pauseMs, 1) * 2, qMax(m_options.maxPauseMs, m_options.firstPauseMs));
    return !m_stop;
}

TransferResult TransferRun::finish(const Ending &ending)
{
    TransferResult result;
    result.outcome = ending.outcome;
    result.status = ending.status;
    result.fileSize = m_state.offset;
    result.total = m_state.total;
    result.heldBytesKept = m_writer.replacePending();
    if (result.outcome == TransferOutcome::Complete && m_state.offset == 0)
        result.outcome = TransferOutcome::Empty; // no video is 0 bytes long
    if (result.outcome == TransferOutcome::Complete)
        result.flv = m_walker.verdict(m_state.offset);
    return result;
}

} // namespace

TransferResult runTransferLoop(HttpClient &http, QFile &file, const QString &url, const bool &stop,
                               TransferView &view, const TransferOptions &options,
                               const std::optional<HeldFile> &held)
{
    TransferRun run(http, file, stop, view, options, held);
    return run.run(url);
}

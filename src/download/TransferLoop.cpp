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

} // namespace

TransferResult runTransferLoop(HttpClient &http, QFile &file, const QString &url, const bool &stop,
                               TransferView &view, const TransferOptions &options,
                               const std::optional<HeldFile> &held)
{
    SkippingWriter writer(file, &stop);
    FlvWalker walker; // the video's own structure, walked in the blocks written to the file
    if (file.size() > 0)
        primeFlvWalker(walker, file);
    writer.setWalker(&walker);
    TransferState state;       // offset: the file's size before each request
    bool totalDecided = false; // the first answer has begun: its length is the total
    bool accepted = false;     // the body of this pass's answer goes into the file
    bool checked = true;       // an earlier run's bytes have been checked against the server
    bool firstBodySeen = false;
    Fit fit = Fit::Continue;
    if (held) {
        // The file's real size, whatever was recorded: that is what it holds.
        state.offset = file.size();
        state.total = held->total;
        totalDecided = held->total > 0;
        checked = false;
    }

    // Decides, when an answer's body begins, which of its bytes continue the file.
    auto begin = [&](const ResponseStart &answer) {
        const Placement placement = place(answer.status, answer.headers, answer.announced, state.offset,
                                          state.total);
        fit = placement.fit;
        if (fit == Fit::Continue && !checked) {
            checked = true;
            if (!agrees(*held, answer))
                fit = Fit::Changed;
        }
        if (fit != Fit::Continue) {
            writer.setBlocked(true); // ends the request; nothing of it reaches the file
            return;
        }
        writer.restart(placement.skip);
        accepted = true;
        if (!totalDecided) {
            totalDecided = true;
            state.total = held ? wholeSize(answer) : answer.announced;
        }
        if (!firstBodySeen) {
            firstBodySeen = true;
            view.firstBody(state, answer);
        }
        view.workBegin(state);
    };

    HandlerGuard guard(http);
    http.OnWorkBegin = begin;
    http.OnWork = [&](qint64) {
        if (walker.joinFailed())
            writer.setBlocked(true); // the rest is another file's too
        else if (accepted)
            view.work(state, writer.stored());
    };

    TransferResult result;
    int pauseMs = options.firstPauseMs;
    int unusableInARow = 0;
    int answeredWithoutGrowth = 0;
    TransferProblem problem = TransferProblem::None;
    auto finish = [&](TransferOutcome outcome, int status = 0) {
        result.outcome = outcome;
        result.status = status;
        result.fileSize = state.offset;
        result.total = state.total;
        if (outcome == TransferOutcome::Complete && state.offset == 0)
            result.outcome = TransferOutcome::Empty; // no video is 0 bytes long
        if (result.outcome == TransferOutcome::Complete)
            result.flv = walker.verdict(state.offset);
        return result;
    };

    for (int pass = 0;; ++pass) {
        if (state.offset > 0) {
            view.reconnecting(state);
            http.setCustomHeader("range", "bytes=" + QByteArray::number(state.offset) + '-');
            if (walker.position() != state.offset)
                walker.abandon(); // the walk no longer matches the file
            walker.markJoin();
        }
        if (problem != TransferProblem::None)
            view.problem(problem); // still the reason, until data flows again

        const qint64 sizeBefore = file.size();
        file.seek(sizeBefore);
        accepted = false;
        fit = Fit::Continue;
        writer.restart(0);
        writer.setBlocked(true); // nothing is stored before the begin handler has placed it
        const GetResult got = http.Get(url, writer);
        file.flush();
        state.offset = file.size();

        if (walker.joinFailed()) {
            // The bytes since the join are another file's: the file again holds what it held.
            file.resize(walker.joinOffset());
            state.offset = file.size();
            return finish(TransferOutcome::SourceChanged, http.ResponseCode());
        }
        if (stop)
            return finish(TransferOutcome::Stopped);
        if (fit == Fit::Changed)
            return finish(TransferOutcome::SourceChanged, http.ResponseCode());
        if (got.outcome == GetOutcome::HttpStatus) {
            const int status = http.ResponseCode();
            // "Nothing is left past your offset" with the very size we hold: nothing is missing.
            if (status == 416 && state.offset > 0) {
                const HttpWire::ContentRange range = HttpWire::parseContentRange(
                    HttpWire::headerValue(got.headers, "Content-Range"));
                // The server's file now has another size than the one an earlier run began.
                const bool otherSize = range.total < state.offset
                                       || (state.total > 0 && range.total != state.total);
                if (!checked && range.valid && range.first < 0 && otherSize)
                    return finish(TransferOutcome::SourceChanged, status);
                if (range.valid && range.first < 0 && range.total == state.offset) {
                    state.total = range.total;
                    return finish(TransferOutcome::Complete);
                }
            }
            return finish(TransferOutcome::HttpError, status);
        }

        bool endedNormally = false;
        if (accepted) {
            // An answer arrived for this request, so its status is current. A body cut short
            // is an interruption only for the statuses the download expects.
            const int status = http.ResponseCode();
            if (!got.ok() && !isResumable(status))
                return finish(TransferOutcome::HttpError, status);
            // The client also returns when a body is closed before the length it announced.
            endedNormally = got.ok() && !got.cutShort;
        } else if (got.ok()) {
            // Returned without a body for us, e.g. at the redirect limit.
            const int status = http.ResponseCode();
            if (status < 200 || status > 299)
                return finish(TransferOutcome::HttpError, status);
        } else if (got.answered && isResumable(http.ResponseCode())) {
            // The client itself could not take the answer (an unreadable length, say).
            fit = Fit::Unusable;
        } else if (pass == 0 && fit == Fit::Continue) {
            // No answer at all: the response code left behind is not this request's, and an
            // empty file must not pass for a finished download.
            return finish(TransferOutcome::NotReached);
        }

        if (state.total > 0) {
            if (state.offset >= state.total)
                return finish(TransferOutcome::Complete);
        } else if (endedNormally) {
            // Without a known length only a body that ended in order is the whole file; one
            // cut by a failure is resumed like any other.
            return finish(TransferOutcome::Complete);
        }

        problem = TransferProblem::None;
        if (writer.storeFailed())
            problem = writer.noSpace() ? TransferProblem::DiskFull : TransferProblem::WriteFailed;
        unusableInARow = fit == Fit::Unusable ? unusableInARow + 1 : 0;
        if (unusableInARow >= qMax(options.unusableBeforeProblem, 1))
            problem = TransferProblem::UnusableAnswers;
        if (problem != TransferProblem::None)
            view.problem(problem);

        const bool grew = state.offset > sizeBefore;
        // A target that swallows what is written without growing (a device, say) or a server
        // that answers with nothing new would otherwise be asked again and again for ever.
        if (grew || writer.storeFailed() || !got.answered)
            answeredWithoutGrowth = 0;
        else if (++answeredWithoutGrowth >= qMax(options.passesWithoutGrowth, 1))
            return finish(TransferOutcome::NoProgress, http.ResponseCode());

        if (grew) {
            pauseMs = options.firstPauseMs;
        } else {
            pause(pauseMs, stop);
            pauseMs = qMin(qMax(pauseMs, 1) * 2, qMax(options.maxPauseMs, options.firstPauseMs));
            if (stop)
                return finish(TransferOutcome::Stopped);
        }
    }
}

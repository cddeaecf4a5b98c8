#include "download/TransferLoop.h"

#include "download/SkippingWriter.h"
#include "net/HttpClient.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <optional>

namespace {

// First byte position of "Content-Range: bytes FIRST-LAST/TOTAL"; nothing if it is not of that form.
std::optional<qint64> rangeStart(const QByteArray &contentRange)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.toLower().startsWith("bytes "))
        return std::nullopt;
    const QByteArray byteRange = value.mid(6).trimmed();
    const qsizetype dash = byteRange.indexOf('-');
    if (dash <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 first = byteRange.left(dash).toLongLong(&ok);
    if (!ok || first < 0)
        return std::nullopt;
    return first;
}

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

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

} // namespace

TransferResult runTransferLoop(HttpClient &http, QFile &file, const QString &url,
                               TransferFields fields, TransferView &view,
                               const TransferOptions &options)
{
    fields.WorkedCount = 0;
    fields.MaxCount = 0;
    fields.IsClose = false;

    SkippingWriter writer(file, &fields.IsClose);
    bool accepted = false; // the body of this pass's answer goes into the file

    // Decides, when an answer's body begins, which of its bytes continue the file.
    auto begin = [&](qint64 announced) {
        const qint64 offset = fields.WorkedCount;
        writer.restart(0);
        if (http.ResponseCode() == 206) {
            const std::optional<qint64> first = rangeStart(http.responseHeader("Content-Range"));
            if (!first || *first > offset) {
                // Appending it would leave a hole: end the request like an interruption.
                writer.setBlocked(true);
                return;
            }
            writer.restart(offset - *first); // bytes the file already holds
        } else if (offset > 0) {
            // The server ignored the range and sends the whole file again.
            if (announced > 0 && fields.MaxCount > 0 && announced != fields.MaxCount) {
                // Another size: the file changed on the server, and the bytes we hold belong
                // to the old one. Start afresh; the display takes the new total.
                file.resize(0);
                file.seek(0);
                fields.WorkedCount = 0;
                fields.MaxCount = 0;
            } else {
                writer.restart(offset);
            }
        }
        accepted = true;
        view.workBegin(announced);
    };

    HandlerGuard guard(http);
    http.OnWorkBegin = begin;
    http.OnWork = [&](qint64) {
        if (accepted)
            view.work(writer.stored());
    };

    TransferResult result;
    bool rangeSent = false;
    int pauseMs = options.firstPauseMs;
    auto finish = [&](TransferOutcome outcome, int status = 0) {
        fields.IsClose = true;
        result.outcome = outcome;
        result.status = status;
        result.fileSize = fields.WorkedCount;
        return result;
    };

    for (int pass = 0;; ++pass) {
        if (fields.WorkedCount > 0) {
            view.reconnecting();
            http.setCustomHeader("range", "bytes=" + QByteArray::number(fields.WorkedCount) + '-');
            rangeSent = true;
        } else if (rangeSent) {
            // The file was started afresh: a stale offset must not go out again.
            http.setCustomHeader("range", "bytes=0-");
        }

        file.seek(file.size());
        accepted = false;
        writer.restart(0);
        writer.setBlocked(true); // nothing is stored before the begin handler has placed it
        const GetResult got = http.Get(url, writer);
        file.flush();
        fields.WorkedCount = file.size();

        if (fields.IsClose)
            return finish(TransferOutcome::Stopped);
        if (got.outcome == GetOutcome::HttpStatus)
            return finish(TransferOutcome::HttpError, http.ResponseCode());
        if (accepted) {
            // An answer arrived for this request, so its status is current. A body cut short
            // is an interruption only for the statuses the download expects.
            const int status = http.ResponseCode();
            if (!got.ok() && status != 200 && status != 206)
                return finish(TransferOutcome::HttpError, status);
        } else if (got.ok()) {
            // Returned without a body for us, e.g. at the redirect limit.
            const int status = http.ResponseCode();
            if (!isSuccess(status))
                return finish(TransferOutcome::HttpError, status);
        } else if (pass == 0) {
            // No answer, or none that could go into the file: the response code left behind
            // is not this request's, and an empty file must not pass for a finished download.
            return finish(TransferOutcome::NotReached);
        }

        if (fields.MaxCount <= 0)
            return finish(TransferOutcome::LengthUnknown);
        if (fields.WorkedCount >= fields.MaxCount)
            return finish(TransferOutcome::Complete);

        if (writer.stored() > 0) {
            pauseMs = options.firstPauseMs;
        } else {
            pause(pauseMs, fields.IsClose);
            pauseMs = qMin(qMax(pauseMs, 1) * 2, qMax(options.maxPauseMs, options.firstPauseMs));
            if (fields.IsClose)
                return finish(TransferOutcome::Stopped);
        }
    }
}

#include "download/VideoDownload.h"

#include "download/FileAttributes.h"
#include "download/RecordKeeper.h"
#include "net/HttpClient.h"

#include <QAbstractEventDispatcher>

#include <utility>

namespace {

// How often the path is looked at while the download runs: a file moved or deleted is noticed
// within about this, not after the last byte.
constexpr int kPathLookMs = 1000;
// Each wait for data of the video's server.
constexpr int kReadTimeoutMs = 30000;

DownloadOutcome outcomeOf(TransferOutcome outcome)
{
    switch (outcome) {
    case TransferOutcome::Complete:
        return DownloadOutcome::Complete;
    case TransferOutcome::HttpError:
        return DownloadOutcome::HttpError;
    case TransferOutcome::Stopped:
        return DownloadOutcome::Stopped;
    case TransferOutcome::NotReached:
        return DownloadOutcome::NotReached;
    case TransferOutcome::SourceChanged:
        return DownloadOutcome::SourceChanged;
    case TransferOutcome::Empty:
        return DownloadOutcome::Empty;
    case TransferOutcome::NoProgress:
        return DownloadOutcome::NoProgress;
    }
    return DownloadOutcome::HttpError;
}

} // namespace

bool DownloadResult::damaged() const
{
    return outcome == DownloadOutcome::Complete
           && (flv.verdict == FlvVerdict::WebPage || flv.verdict == FlvVerdict::Broken);
}

std::unique_ptr<FileAttributes> ownFileAttributes(int fd)
{
    return std::make_unique<FdFileAttributes>(fd);
}

// Passes the loop's reports on to the caller's view, and keeps what the download itself
// follows up: the record once the first body begins, the disk's background writes, the path.
class VideoDownload::ViewRelay final : public TransferView {
public:
    ViewRelay(VideoDownload &download, DownloadView &view) : m_download(download), m_view(view) {}

    void reconnecting(const TransferState &state) override
    {
        m_download.lookAtPath(false);
        m_view.reconnecting(state);
    }
    void workBegin(const TransferState &state) override { m_view.workBegin(state); }
    void work(const TransferState &state, qint64 count) override
    {
        m_download.m_output.written(state.offset + count);
        m_download.lookAtPath(false);
        m_view.work(state, count);
    }
    void problem(TransferProblem problem) override { m_view.problem(problem); }
    // The record is written once the server has shown what file it sends.
    void firstBody(const TransferState &state, const ResponseStart &answer) override
    {
        m_download.m_record->begin(state.total, answer.headers);
        m_view.firstBody(state, answer);
    }

private:
    VideoDownload &m_download;
    DownloadView &m_view;
};

VideoDownload::VideoDownload(HttpClient &http, DownloadRequest request)
    : m_http(http), m_request(std::move(request)), m_output(m_request.path)
{
    if (!m_request.attributes)
        m_request.attributes = ownFileAttributes;
    m_pathWatch.setInterval(kPathLookMs);
    QObject::connect(&m_pathWatch, &QTimer::timeout, [this] { lookAtPath(true); });
}

VideoDownload::~VideoDownload() = default;

DownloadResult VideoDownload::run(DownloadView &view, std::optional<HeldAnswer> answer)
{
    if (m_final)
        return *m_final;
    const DownloadResult result = settleAndRun(view, answer);
    if (result.outcome != DownloadOutcome::NeedsAnswer)
        m_final = result;
    return result;
}

DownloadResult VideoDownload::settleAndRun(DownloadView &view, std::optional<HeldAnswer> answer)
{
    if (!m_opened) {
        if (std::optional<DownloadResult> failed = openTarget())
            return *failed;
    }
    if (m_earlier && !answer) {
        DownloadResult question;
        question.outcome = DownloadOutcome::NeedsAnswer;
        question.held = m_heldBytes;
        question.total = m_earlier->total;
        return question;
    }
    if (std::optional<DownloadResult> settled = m_earlier ? settleHeld(*answer) : settleOther())
        return *settled;
    return transfer(view);
}

void VideoDownload::stop()
{
    m_stop = true;
    if (m_running)
        m_http.Disconnect();
}

// Locked before anything is read or cut: a file that another download is writing stays as it
// is, and that download's record is not offered here.
std::optional<DownloadResult> VideoDownload::openTarget()
{
    m_opened = true;
    const OutputOpen opened = m_output.open();
    if (opened != OutputOpen::Opened) {
        DownloadResult failed;
        failed.outcome = DownloadOutcome::OpenFailed;
        failed.open = opened;
        return failed;
    }
    m_record = std::make_unique<RecordKeeper>(m_request.attributes(m_output.file().handle()),
                                              m_request.pageAddress, m_request.videoUrl);
    m_heldBytes = m_output.file().size();
    m_earlier = m_record->continuable(m_heldBytes);
    return std::nullopt;
}

// The answer acts on the file the question described, or not at all.
std::optional<DownloadResult> VideoDownload::settleHeld(HeldAnswer answer)
{
    if (answer == HeldAnswer::Cancel)
        return ended(DownloadOutcome::Cancelled);
    if (!m_output.isWholeAtPath(m_heldBytes) || m_output.file().size() != m_heldBytes)
        return ended(DownloadOutcome::FileChanged);
    if (answer == HeldAnswer::Restart) {
        m_record->forget(); // the bytes it describes stay until the new body's first byte
        return std::nullopt;
    }
    m_output.appendOnly(); // the loop writes at the end anyway; this keeps any slip from the held bytes
    m_held = HeldFile{m_earlier->total, m_earlier->etag, m_earlier->lastModified};
    m_record->keep();
    return std::nullopt;
}

std::optional<DownloadResult> VideoDownload::settleOther()
{
    const bool keep = m_request.otherContent == OtherContent::Keep
                      || (m_request.otherContent == OtherContent::KeepIfNotEmpty && m_heldBytes > 0);
    if (keep)
        return ended(DownloadOutcome::Refused);
    m_record->forget();
    return std::nullopt;
}

DownloadResult VideoDownload::ended(DownloadOutcome outcome)
{
    m_output.close(); // file and record as they were
    DownloadResult result;
    result.outcome = outcome;
    return result;
}

DownloadResult VideoDownload::transfer(DownloadView &view)
{
    if (m_stop)
        return ended(DownloadOutcome::Stopped); // stopped while the answer was awaited
    view.starting(DownloadStart{m_held.has_value(), m_held ? m_heldBytes : 0, m_held ? m_held->total : 0});
    m_http.setReadTimeout(kReadTimeoutMs);
    ViewRelay relay(*this, view);
    m_running = true;
    m_sinceLook.start();
    if (QAbstractEventDispatcher::instance())
        m_pathWatch.start();
    const TransferResult loop = runTransferLoop(m_http, m_output.file(), m_request.videoUrl, m_stop, relay,
                                                m_request.transfer, m_held);
    m_pathWatch.stop();
    m_running = false;
    return judge(loop);
}

DownloadResult VideoDownload::judge(const TransferResult &loop)
{
    DownloadResult result;
    result.outcome = m_gone ? DownloadOutcome::FileGone : outcomeOf(loop.outcome);
    result.status = loop.status;
    result.fileSize = loop.fileSize;
    result.total = loop.total;
    // Complete means complete on disk: the chosen path must still be this file, whole.
    if (result.outcome == DownloadOutcome::Complete && !m_output.isWholeAtPath(loop.fileSize))
        result.outcome = DownloadOutcome::FileGone;
    if (result.outcome == DownloadOutcome::Complete) {
        result.flv = loop.flv;
        // The record says complete only of a whole file whose bytes are on the disk.
        result.recorded = m_output.sync() && m_record->recording();
        if (result.recorded)
            m_record->complete(loop.flv.verdict == FlvVerdict::Verified);
    }
    if (loop.heldBytesKept)
        m_record->restoreForgotten(); // nothing of the new download reached the file
    m_output.close();
    return result;
}

// A file that is no longer at its path receives the rest of the video for nothing. Looked at
// about once a second; from the timer, which runs while no bytes arrive, the request is cut.
void VideoDownload::lookAtPath(bool fromTimer)
{
    if (m_gone || (!fromTimer && m_sinceLook.elapsed() < kPathLookMs))
        return;
    m_sinceLook.restart();
    if (m_output.isAtPath())
        return;
    m_gone = true;
    m_stop = true; // the writer refuses the next block
    if (fromTimer)
        m_http.Disconnect();
}

bool offersToContinue(const QString &path, const QString &videoUrl, const FileAttributesOf &attributes)
{
    const FileAttributesOf attributesOf = attributes ? attributes : FileAttributesOf(ownFileAttributes);
    return peekRegularFile(path, [&](int fd, qint64 size) {
        return RecordKeeper(attributesOf(fd), QString(), videoUrl).continuable(size).has_value();
    });
}

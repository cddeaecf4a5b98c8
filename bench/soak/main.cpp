// Soak: one large download through the real HTTP client and transfer loop while the server
// breaks the connection at many seeded points (inside the body with FIN or RST, inside the
// header block, right after the status line). The file must end byte-exact.
//
//   bench_soak [--size BYTES] [--cuts N] [--seed N] [--dir FOLDER] [--keep]
#include "download/TransferLoop.h"
#include "net/HttpClient.h"

#include "ProcessStats.h"
#include "ScriptedServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Byte i of the content: eight bytes of a mixed counter, so a byte out of place never
// matches by chance of a short period.
quint64 mix(quint64 x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The bytes depend on the absolute offset alone, so the server can make blocks of one size and the
// check blocks of another, and both still agree at each position.
void fillPattern(char *out, qint64 offset, qint64 len)
{
    qint64 i = 0;
    while (i < len) {
        const qint64 pos = offset + i;
        // pos >> 3 picks the eight-byte word and pos & 7 the byte inside it. For offset 13 and len
        // 10 the first round takes bytes 5 to 7 of word 1, and the second takes bytes 0 to 6 of
        // word 2.
        const quint64 word = mix(quint64(pos) >> 3);
        const int from = int(pos & 7);
        const int take = int(std::min<qint64>(8 - from, len - i));
        // Shifting sends the lowest byte first whatever the byte order of the machine; copying the
        // word's memory would not.
        for (int k = 0; k < take; ++k)
            out[i + k] = char(word >> ((from + k) * 8));
        i += take;
    }
}

// The two body kinds take an offset in the file from the plan, the two header kinds a place in the
// reply's header block. Body cuts fix FIN or RST by their kind, while header cuts draw it
// separately.
enum class CutKind { BodyFin, BodyReset, InsideHeaders, AfterStatusLine };

const char *kindName(CutKind kind)
{
    switch (kind) {
    case CutKind::BodyFin:
        return "body, orderly close";
    case CutKind::BodyReset:
        return "body, reset";
    case CutKind::InsideHeaders:
        return "inside the header block";
    case CutKind::AfterStatusLine:
        return "right after the status line";
    }
    return "?";
}

struct Cut {
    CutKind kind = CutKind::BodyFin;
    qint64 at = 0;     // body cuts: absolute offset in the file where the connection ends
    int headerCut = 0; // header cuts: bytes of the header block sent
    bool reset = false;
};

// Cuts in the order the server applies them. The first request must deliver data (a first
// request that gets nothing ends the download by design), so the plan starts with a body cut;
// header cuts hit whichever request comes next.
QList<Cut> planCuts(qint64 size, int count, quint32 seed)
{
    // The same size, count and seed give the same plan. The order of the draws is part of that:
    // kinds first, then offsets, then the details of the header cuts. An added or moved draw
    // changes what a seed stands for.
    QRandomGenerator rng(seed);
    QList<qint64> offsets;
    QList<CutKind> kinds;
    for (int i = 0; i < count; ++i) {
        // Of ten equally likely rolls, 0 to 2 give an orderly body cut, 3 to 5 a reset, 6 and 7 a
        // broken header block, and 8 and 9 a bare status line.
        const quint32 roll = rng.bounded(10u);
        CutKind kind = roll < 3   ? CutKind::BodyFin
                       : roll < 6 ? CutKind::BodyReset
                       : roll < 8 ? CutKind::InsideHeaders
                                  : CutKind::AfterStatusLine;
        if (i == 0)
            kind = CutKind::BodyFin;
        kinds << kind;
    }
    // The body cuts are counted beforehand because their offsets have to be drawn and sorted as a
    // set before the first one is handed out.
    const int bodyCuts = int(std::count_if(kinds.begin(), kinds.end(), [](CutKind k) {
        return k == CutKind::BodyFin || k == CutKind::BodyReset;
    }));
    // Offsets lie in 1 to size - 1, so a body cut is neither at the very start nor at the end of
    // the file. Duplicates are drawn again, since the second of two equal cuts would be passed
    // over once the client had resumed from there.
    while (offsets.size() < bodyCuts) {
        const qint64 at = 1 + qint64(rng.bounded(quint64(size - 1)));
        if (!offsets.contains(at))
            offsets << at;
    }
    // The download moves forward while the server takes the cuts in plan order. Were 900 to come
    // before 300, the cut at 300 would already lie behind the client and be skipped.
    std::sort(offsets.begin(), offsets.end());

    QList<Cut> plan;
    qsizetype nextOffset = 0;
    for (CutKind kind : kinds) {
        Cut cut;
        cut.kind = kind;
        if (kind == CutKind::BodyFin || kind == CutKind::BodyReset) {
            cut.at = offsets[nextOffset++];
            cut.reset = kind == CutKind::BodyReset;
        } else {
            cut.headerCut = int(rng.bounded(1000u)); // scaled to the header block when used
            cut.reset = rng.bounded(2u) == 1;
        }
        plan << cut;
    }
    return plan;
}

// Gives the first byte asked for: 0 without a Range header, -1 for a form other than an open
// range. "bytes=500-" has ten characters, and dropping the six in front and the dash leaves "500";
// "bytes=0-99" gives -1.
qint64 rangeOffset(const RecordedRequest &request)
{
    const QByteArray value = request.header("range");
    if (!value.startsWith("bytes=") || !value.endsWith('-'))
        return value.isEmpty() ? 0 : -1;
    bool ok = false;
    const qint64 offset = value.mid(6, value.size() - 7).toLongLong(&ok);
    return ok ? offset : -1;
}

// Records what the transfer loop reports. The offsets in resumedFrom are the client's side of the
// story, compared at the end with the ranges the server saw.
class SoakView final : public TransferView {
public:
    void reconnecting(const TransferState &state) override { resumedFrom << state.offset; }
    void workBegin(const TransferState &state) override
    {
        ++bodies;
        if (bodies == 1)
            firstTotal = state.total;
    }
    // Keeps the latest position, not a sum, so a resumed pass does not count earlier bytes twice.
    void work(const TransferState &state, qint64 count) override { lastShown = state.offset + count; }

    QList<qint64> resumedFrom;
    int bodies = 0;
    qint64 firstTotal = -1;
    qint64 lastShown = 0;
};

struct Options {
    qint64 size = qint64(1) << 30;
    int cuts = 50;
    quint32 seed = 20240607;
    QString dir;
    bool keep = false;
};

// An option that lacks its value matches none of the branches and is refused like an unknown one.
bool parseOptions(const QStringList &args, Options *o)
{
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--size") && hasValue)
            o->size = args[++i].toLongLong();
        else if (a == QLatin1String("--cuts") && hasValue)
            o->cuts = args[++i].toInt();
        else if (a == QLatin1String("--seed") && hasValue)
            o->seed = args[++i].toUInt();
        else if (a == QLatin1String("--dir") && hasValue)
            o->dir = args[++i];
        else if (a == QLatin1String("--keep"))
            o->keep = true;
        else
            return false;
    }
    // planCuts draws from 1 to size - 1, a range that is empty for a size of 1. Text that is no
    // number converts to 0, so a mistyped size is refused here too.
    return o->size > 1 && o->cuts >= 0;
}

// Compares the file with the content; the first differing offset, or -1.
qint64 firstMismatch(QFile &file, qint64 size)
{
    // The transfer leaves the file position wherever it last wrote, so the comparison has to go
    // back to the start.
    file.seek(0);
    constexpr qint64 block = 4 << 20;
    QByteArray expected(block, Qt::Uninitialized);
    for (qint64 pos = 0; pos < size; pos += block) {
        const qint64 len = std::min(block, size - pos);
        const QByteArray got = file.read(len);
        fillPattern(expected.data(), pos, len);
        if (got.size() != len || std::memcmp(got.constData(), expected.constData(), size_t(len)) != 0) {
            // Only a block that differs is searched byte by byte. A short read counts as a
            // difference at its first missing byte, and testing i against got.size() first keeps
            // the index inside what was read.
            for (qint64 i = 0; i < len; ++i) {
                if (i >= got.size() || got[i] != expected[i])
                    return pos + i;
            }
        }
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options opt;
    if (!parseOptions(app.arguments(), &opt)) {
        std::fprintf(stderr,
                     "usage: bench_soak [--size BYTES] [--cuts N] [--seed N] [--dir FOLDER] [--keep]\n");
        return 2;
    }

    // Declared before the file, so that on return the file is closed before the folder is removed.
    QTemporaryDir temp(opt.dir.isEmpty() ? QDir::tempPath() + QStringLiteral("/tavu-soak-XXXXXX")
                                         : opt.dir + QStringLiteral("/tavu-soak-XXXXXX"));
    if (!temp.isValid()) {
        std::fprintf(stderr, "soak: no temporary folder\n");
        return 1;
    }
    temp.setAutoRemove(!opt.keep);

    const QList<Cut> plan = planCuts(opt.size, opt.cuts, opt.seed);
    std::printf("soak: %lld bytes, %d cuts, seed %u\n", opt.size, opt.cuts, opt.seed);
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const Cut &c = plan[i];
        if (c.kind == CutKind::BodyFin || c.kind == CutKind::BodyReset)
            std::printf("  cut %2lld: %-28s at byte %lld\n", qlonglong(i + 1), kindName(c.kind), c.at);
        else
            std::printf("  cut %2lld: %-28s (%s)\n", qlonglong(i + 1), kindName(c.kind),
                        c.reset ? "reset" : "orderly close");
    }
    // Brings the plan out before the long transfer, so it can be read even if the run hangs or is
    // killed.
    std::fflush(stdout);

    std::atomic<qint64> bytesServed{0};
    const qint64 size = opt.size;
    // Counts bytes as they are generated, not as they arrive, so what is made again after a cut is
    // counted again.
    const BodySource source = [&bytesServed](qint64 offset, qint64 len) {
        QByteArray block(len, Qt::Uninitialized);
        fillPattern(block.data(), offset, len);
        bytesServed += len;
        return block;
    };

    // Guards the plan position, the skip count and the list of ranges, which the handler changes
    // at each request. The main thread reads them after server.stop().
    std::mutex planMutex;
    qsizetype nextCut = 0;
    int skippedCuts = 0;
    QList<qint64> requestedFrom;
    ScriptedServer server;
    // Each request uses up at most one cut that takes effect, after passing over any body cuts
    // already behind it. Once the plan is used up, replies go out whole and the download can
    // finish.
    server.setHandler([&](const RecordedRequest &request) {
        std::lock_guard lock(planMutex);
        const qint64 from = rangeOffset(request);
        requestedFrom << from;
        ScriptedReply reply = ScriptedReply::fileRange(size, source, request);
        while (nextCut < plan.size()) {
            const Cut &cut = plan[nextCut];
            if (cut.kind == CutKind::BodyFin || cut.kind == CutKind::BodyReset) {
                if (from >= 0 && cut.at <= from) {
                    ++skippedCuts; // already behind the client (a reset can lose bytes in flight)
                    ++nextCut;
                    continue;
                }
                // cut.at counts from the start of the file, the reply's limit from the start of
                // its body. A request from 500 with a cut at 900 gets 400 bytes. An unreadable
                // range (-1) is counted from 0.
                reply.cutAfterBodyBytes = cut.at - std::max<qint64>(from, 0);
                reply.reset = cut.reset;
                ++nextCut;
                break;
            }
            // A header block as the reply would have it, broken off.
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.statusCode) + ' '
                              + (reply.statusCode == 206 ? "Partial Content" : "OK") + "\r\n";
            // Taken before the headers are added, so it is the length of the status line with its
            // line end.
            const qsizetype statusLine = head.size();
            for (const auto &h : reply.headers)
                head += h.first + ": " + h.second + "\r\n";
            head += "Content-Length: " + QByteArray::number(reply.bodySize) + "\r\n\r\n";
            ScriptedReply broken;
            if (cut.kind == CutKind::AfterStatusLine) {
                broken.raw = head.left(statusLine);
            } else {
                // Somewhere after the status line and before the empty line that ends the block.
                const qsizetype span = head.size() - 2 - statusLine - 1;
                // headerCut is in thousandths of the span. With a status line of 17 bytes and a
                // block of 120 the span is 100: 0 sends 18 bytes, 500 sends 68 and 999 sends 117.
                // At least one header byte goes out, and the closing empty line never does.
                broken.raw = head.left(statusLine + 1 + (cut.headerCut * span) / 1000);
            }
            broken.keepAlive = false;
            broken.reset = cut.reset;
            // The client gained no data from this reply, so the cut is used up here and the next
            // request meets the one after it.
            ++nextCut;
            return broken;
        }
        return reply;
    });
    if (!server.start()) {
        std::fprintf(stderr, "soak: the server did not start\n");
        return 1;
    }

    QFile file(temp.filePath(QStringLiteral("soak.flv")));
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        std::fprintf(stderr, "soak: cannot create %s\n", qPrintable(file.fileName()));
        return 1;
    }

    HttpClient http(HttpProfile::Main);
    http.setReadTimeout(30000);
    // Stays false for the whole run, so the loop ends by its own outcome and not by a request to
    // stop.
    bool stop = false;
    SoakView view;

    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = processCpuSeconds();
    const TransferResult result = runTransferLoop(http, file, server.baseUrl() + QStringLiteral("/video.flv"),
                                                  stop, view);
    // Both times are taken before the file is checked, so the comparison adds nothing to the
    // figures.
    const double seconds = timer.nsecsElapsed() / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;
    file.flush();

    const QList<RecordedRequest> requests = server.requests();
    server.stop();

    const char *outcome = "?";
    switch (result.outcome) {
    case TransferOutcome::Complete:
        outcome = "complete";
        break;
    case TransferOutcome::HttpError:
        outcome = "HTTP error";
        break;
    case TransferOutcome::Stopped:
        outcome = "stopped";
        break;
    case TransferOutcome::NotReached:
        outcome = "not reached";
        break;
    case TransferOutcome::SourceChanged:
        outcome = "source changed";
        break;
    case TransferOutcome::Empty:
        outcome = "empty";
        break;
    case TransferOutcome::NoProgress:
        outcome = "no progress";
        break;
    }

    // Every resumed request must ask for exactly the bytes the file held at that moment.
    bool rangesRight = requestedFrom.size() == view.resumedFrom.size() + 1 && requestedFrom.value(0) == 0;
    // The first request has no resume to match, hence the shift by one: requests from 0, 300 and
    // 700 pair with resumes at 300 and 700. The size test before it keeps the index in range, and
    // the loop ends at the first wrong pair.
    for (qsizetype i = 0; rangesRight && i < view.resumedFrom.size(); ++i)
        rangesRight = requestedFrom[i + 1] == view.resumedFrom[i];

    const qint64 mismatch = file.size() == size ? firstMismatch(file, size) : 0;
    // The size is part of the test because firstMismatch looks at the first size bytes only;
    // surplus bytes at the end would escape it.
    const bool exact = file.size() == size && mismatch < 0;

    std::printf("outcome:             %s (status %d)\n", outcome, result.status);
    std::printf("requests (passes):   %lld, of which resumed: %lld\n", qlonglong(requests.size()),
                qlonglong(view.resumedFrom.size()));
    std::printf("bodies begun:        %d; total from the first: %lld\n", view.bodies, view.firstTotal);
    std::printf("passes without data: %lld (each followed by the loop's pause)\n",
                qlonglong(requests.size() - view.bodies));
    // nextCut counts the cuts passed over as well: at 50 with 3 skipped, 47 took effect.
    std::printf("cuts applied:        %lld of %lld (%d passed over)\n", qlonglong(nextCut - skippedCuts),
                qlonglong(plan.size()), skippedCuts);
    std::printf("range values:        %s\n",
                rangesRight ? "each equal to the file size at that moment" : "WRONG");
    std::printf("file bytes:          %lld of %lld\n", file.size(), size);
    // The surplus over one full copy: 1020 bytes served for a file of 1000 show as 2.000%.
    std::printf("bytes served:        %lld (%.3f%% sent again)\n", bytesServed.load(),
                100.0 * double(bytesServed.load() - size) / double(size));
    std::printf("wall time:           %.2f s (%.1f MiB/s)\n", seconds, double(size) / seconds / 1048576.0);
    std::printf("CPU time (process):  %.2f s (client and server threads)\n", cpu);
    std::printf("progress shown:      %lld\n", view.lastShown);
    if (exact)
        std::printf("byte-exact:          yes\n");
    else
        std::printf("byte-exact:          NO (first difference at byte %lld)\n", mismatch);
    if (opt.keep)
        std::printf("file kept:           %s\n", qPrintable(file.fileName()));

    // A complete outcome is not enough: wrong content or a wrong range fails the run as well, and
    // the exit status tells scripts so.
    const bool ok = result.outcome == TransferOutcome::Complete && exact && rangesRight;
    std::printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}

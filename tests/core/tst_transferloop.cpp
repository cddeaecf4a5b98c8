#include "download/TransferLoop.h"
#include "net/HttpClient.h"

#include "ActOnce.h"
#include "FlvBytes.h"
#include "ScriptedServer.h"
#include "TestBytes.h"
#include "TestCertificates.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray &video()
{
    static const QByteArray content = xorshiftBytes(10000000, 2463534242u);
    return content;
}

// Another version of the video that the server may switch to.
const QByteArray &otherVideo()
{
    static const QByteArray content = xorshiftBytes(9000000, 88172645u);
    return content;
}

// What the server does with the n-th request of a download (the last step repeats).
struct Step {
    enum Kind {
        Serve,           // the file, honouring the range
        CutFin,          // ... closed in order after `at` body bytes
        CutRst,          // ... reset after `at` body bytes
        Stall,           // ... pausing 3 s after `at` body bytes
        Drop,            // close without answering
        Status,          // status `at` with a small body
        Whole,           // 200 with the whole file, ignoring the range; cut after `at` if > 0
        Other,           // 200 with the whole of another version of the file
        Overlap,         // 206 starting `at` bytes before the offset asked for
        Gap,             // 206 starting `at` bytes after the offset asked for
        NoContentRange,  // 206 from the offset, but without "Content-Range"
        Empty,           // 200 with an empty body
        Lengthless,      // 200 with the first `at` bytes, no length, ended by closing
        Redirect,        // 302 back to the same address
        ShortPage,       // 200 with a short HTML page
        Larger,          // 206 from the offset of a larger version (its Content-Range total)
        ChunkedCut,      // 200, chunked, closed after `at` bytes without the last chunk
        LengthlessReset, // 200 without a length, reset after `at` bytes (and a short pause)
        DoubledLength,   // the file with "Content-Length: N, N", cut in order after `at` bytes
        SplitLengths,    // the whole file, with two differing Content-Length lines
        SplitShort,      // the whole file announced, then a second Content-Length line of `at`
        LongerLength,    // 200 announcing `at` more bytes than the whole file it sends, then closed
        Unsatisfiable,   // 416 with "Content-Range: bytes */`at`"
        Multipart,       // 206 as multipart/byteranges
        BadLength,       // 206 from the offset with an unreadable Content-Length
        WrongLength,     // 206 from the offset whose Content-Length disagrees with its range
        MisspeltRange,   // 206 from the offset, Content-Range written "bytes=..."
    };
    Kind kind = Serve;
    qint64 at = 0;
};

qint64 requestedOffset(const RecordedRequest &request)
{
    const QByteArray range = request.header("range");
    if (!range.startsWith("bytes="))
        return 0;
    return range.mid(6, range.size() - 7).toLongLong();
}

RecordedRequest withRange(const RecordedRequest &request, qint64 first)
{
    RecordedRequest copy = request;
    copy.headers = {{"Range", "bytes=" + QByteArray::number(first) + '-'}};
    return copy;
}

ScriptedReply replyFor(const Step &step, const RecordedRequest &request)
{
    ScriptedReply reply = ScriptedReply::fileRange(video(), request);
    switch (step.kind) {
    case Step::Serve:
        break;
    case Step::CutFin:
        reply.cutAfterBodyBytes = step.at;
        break;
    case Step::CutRst:
        reply.cutAfterBodyBytes = step.at;
        reply.reset = true;
        break;
    case Step::Stall:
        reply.stallAtBodyByte = step.at;
        reply.stallMs = 3000;
        break;
    case Step::Drop:
        return ScriptedReply::dropConnection();
    case Step::Status:
        return ScriptedReply::status(int(step.at), "no");
    case Step::Whole: {
        ScriptedReply r = ScriptedReply::fileRange(video(), RecordedRequest());
        if (step.at > 0)
            r.cutAfterBodyBytes = step.at;
        return r;
    }
    case Step::Other:
        return ScriptedReply::fileRange(otherVideo(), RecordedRequest());
    case Step::Overlap:
        return ScriptedReply::fileRange(video(), withRange(request, requestedOffset(request) - step.at));
    case Step::Gap:
        return ScriptedReply::fileRange(video(), withRange(request, requestedOffset(request) + step.at));
    case Step::NoContentRange:
        reply.headers.removeIf([](const auto &h) { return h.first == "Content-Range"; });
        break;
    case Step::Empty:
        return ScriptedReply::ok(QByteArray());
    case Step::Redirect:
        return ScriptedReply::redirect(302, request.path());
    case Step::Lengthless: {
        ScriptedReply r = ScriptedReply::ok(video().left(step.at));
        r.contentLength = false;
        r.keepAlive = false;
        return r;
    }
    case Step::ShortPage:
        return ScriptedReply::ok("<html><body>Service temporarily unavailable, retry later.</body></html>\n",
                                 {{"Content-Type", "text/html"}});
    case Step::Larger: {
        const qint64 offset = requestedOffset(request);
        const QByteArray larger = video() + xorshiftBytes(3333333, 5u);
        ScriptedReply r = ScriptedReply::status(206, larger.mid(offset));
        r.headers = {{"Content-Range", "bytes " + QByteArray::number(offset) + '-'
                                           + QByteArray::number(larger.size() - 1) + '/'
                                           + QByteArray::number(larger.size())}};
        return r;
    }
    case Step::ChunkedCut: {
        ScriptedReply r = ScriptedReply::ok(video());
        r.chunked = true;
        r.contentLength = false;
        r.cutAfterBodyBytes = step.at;
        return r;
    }
    case Step::LengthlessReset: {
        ScriptedReply r = ScriptedReply::ok(video());
        r.contentLength = false;
        r.cutAfterBodyBytes = step.at;
        r.reset = true;
        // The client has read everything before the reset comes, so none of it is lost.
        r.stallAtBodyByte = step.at;
        r.stallMs = 300;
        return r;
    }
    case Step::DoubledLength: {
        const QByteArray n = QByteArray::number(video().size());
        ScriptedReply r = ScriptedReply::ok(video(), {{"Content-Length", n + ", " + n}});
        r.cutAfterBodyBytes = step.at;
        return r;
    }
    case Step::SplitLengths:
        return ScriptedReply::ok(
            video(), {{"Content-Length", "1000"}, {"Content-Length", QByteArray::number(video().size())}});
    case Step::SplitShort:
        return ScriptedReply::ok(video(), {{"Content-Length", QByteArray::number(video().size())},
                                           {"Content-Length", QByteArray::number(step.at)}});
    case Step::LongerLength: {
        ScriptedReply r = ScriptedReply::ok(
            video(), {{"Content-Length", QByteArray::number(video().size() + step.at)}});
        r.keepAlive = false;
        return r;
    }
    case Step::Unsatisfiable:
        return ScriptedReply::status(416, {}, {{"Content-Range", "bytes */" + QByteArray::number(step.at)}});
    case Step::Multipart: {
        const qint64 offset = requestedOffset(request);
        QByteArray body = "--SEP\r\nContent-Type: video/x-flv\r\nContent-Range: bytes "
                          + QByteArray::number(offset) + "-" + QByteArray::number(offset + 9) + "/"
                          + QByteArray::number(video().size()) + "\r\n\r\n" + video().mid(offset, 10)
                          + "\r\n--SEP--\r\n";
        return ScriptedReply::status(206, body, {{"Content-Type", "multipart/byteranges; boundary=SEP"}});
    }
    case Step::BadLength:
        reply.contentLength = false;
        reply.headers.append({QByteArray("Content-Length"), QByteArray("lots")});
        break;
    case Step::WrongLength:
        reply.contentLength = false;
        reply.headers.append({QByteArray("Content-Length"), QByteArray::number(reply.body.size() + 1)});
        reply.keepAlive = false;
        break;
    case Step::MisspeltRange:
        for (auto &h : reply.headers) {
            if (h.first == "Content-Range")
                h.second.replace("bytes ", "bytes=");
        }
        break;
    }
    return reply;
}

// Records what the loop shows and checks that every position it reports is the file's size
// and that the total, once given, never changes.
class RecordingView final : public TransferView {
public:
    explicit RecordingView(QFile &file) : m_file(file) {}

    void reconnecting(const TransferState &state) override
    {
        if (state.offset != m_file.size())
            ++untruthful;
        reconnectOffsets.append(state.offset);
        if (onReconnecting)
            onReconnecting(int(reconnectOffsets.size()));
    }
    void workBegin(const TransferState &state) override
    {
        if (!begins.isEmpty() && begins.first() > 0 && state.total != begins.first())
            ++untruthful;
        begins.append(state.total);
        if (onBegin)
            onBegin(int(begins.size()));
    }
    void problem(TransferProblem problem) override
    {
        problems.append({problem, int(reconnectOffsets.size())});
    }
    void firstBody(const TransferState &state, const ResponseStart &) override
    {
        if (!begins.isEmpty() || state.total < 0)
            ++untruthful;
        ++firstBodies;
    }
    void work(const TransferState &state, qint64 count) override
    {
        const qint64 position = state.offset + count;
        if (position != m_file.size())
            ++untruthful;
        lastPosition = position;
        ++works;
        if (onWork)
            onWork(position);
    }

    QList<QPair<TransferProblem, int>> problems; // with the number of reconnects before it
    QList<qint64> reconnectOffsets;
    QList<qint64> begins; // the total each begin reported
    qint64 lastPosition = -1;
    int works = 0;
    int untruthful = 0;
    std::function<void(int)> onReconnecting;
    std::function<void(int)> onBegin;
    std::function<void(qint64)> onWork;
    int firstBodies = 0;

private:
    QFile &m_file;
};

// One download into a fresh, empty file.
struct Download {
    QTemporaryDir dir;
    QFile file;
    bool stop = false;
    HttpClient http;
    RecordingView view;
    TransferOptions options;

    Download() : file(dir.filePath(QStringLiteral("video.flv"))), view(file)
    {
        if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
            qFatal("cannot create the output file");
        http.setReadTimeout(5000);
        options.firstPauseMs = 20;
        options.maxPauseMs = 40;
    }

    TransferResult run(const QString &url) { return runTransferLoop(http, file, url, stop, view, options); }

    QByteArray content()
    {
        file.flush();
        QFile reader(file.fileName());
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray("<unreadable>");
    }
};

void scriptServer(ScriptedServer &server, const QList<Step> &steps)
{
    auto counter = std::make_shared<std::atomic<int>>(0);
    server.setHandler([steps, counter](const RecordedRequest &request) {
        const int n = (*counter)++;
        return replyFor(steps.at(qMin<qsizetype>(n, steps.size() - 1)), request);
    });
}

QString videoUrl(const ScriptedServer &server)
{
    return server.baseUrl() + QStringLiteral("/up/flv/1/2/3/clip.flv");
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    ScriptedServer probe;
    if (!probe.start())
        return 1;
    const quint16 port = probe.port();
    probe.stop();
    return port;
}

} // namespace

class TestTransferLoop final : public QObject {
    Q_OBJECT
private slots:
    void scenarios_data();
    void scenarios();
    void tlsCutWithoutCloseNotifyIsResumed();
    void noPauseWhileBytesFlow();
    void notReached_data();
    void notReached();
    void closeFromThePump();
    void closeFromAHandler();
    void emptyAnswersKeepAsking();
    void answersThatAddNothing_data();
    void answersThatAddNothing();
    void closeEndsAPauseAtOnce();
    void unusableAnswersAreReported();
    void diskFullIsReportedAndWaitedOut();
    void continueHeldFile_data();
    void continueHeldFile();
    void flvJoins_data();
    void flvJoins();
};

void TestTransferLoop::scenarios_data()
{
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<QByteArray>>("ranges"); // "range" value of each request; "" for none
    QTest::addColumn<QByteArray>("expected");      // the file afterwards
    QTest::addColumn<qint64>("total");             // the total the loop ends with

    const QByteArray &v = video();
    const qint64 size = v.size();
    const QByteArray at40 = "bytes=4000000-";

    QTest::newRow("cut in order at 40 %")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40} << v << size;
    QTest::newRow("stall longer than the read limit at 40 %")
        << QList<Step>{{Step::Stall, 4000000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40} << v << size;
    QTest::newRow("several cuts")
        << QList<Step>{{Step::CutFin, 1000000}, {Step::CutFin, 2000000}, {Step::CutFin, 1}, {Step::Serve}}
        << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", "bytes=1000000-", "bytes=3000000-", "bytes=3000001-"} << v << size;
    QTest::newRow("resume refused once, then served")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Drop}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40, at40} << v << size;
    QTest::newRow("200 with the whole file on a resume")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Whole}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40} << v << size;
    QTest::newRow("200 with the whole file, cut before the offset")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Whole, 2000000}, {Step::Serve}}
        << TransferOutcome::Complete << 0 << QList<QByteArray>{"", at40, at40} << v << size;
    QTest::newRow("200 with the whole file, cut past the offset")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Whole, 6000000}, {Step::Serve}}
        << TransferOutcome::Complete << 0 << QList<QByteArray>{"", at40, "bytes=6000000-"} << v << size;
    QTest::newRow("206 repeating bytes the file holds")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Overlap, 123457}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40} << v << size;
    QTest::newRow("206 leaving a gap")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Gap, 1000}, {Step::Serve}} << TransferOutcome::Complete
        << 0 << QList<QByteArray>{"", at40, at40} << v << size;
    QTest::newRow("206 without Content-Range")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::NoContentRange}, {Step::Serve}}
        << TransferOutcome::Complete << 0 << QList<QByteArray>{"", at40, at40} << v << size;
    // The server's copy is no longer the one being resumed: the bytes held stay as they are.
    QTest::newRow("200 of another size on a resume")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Other}} << TransferOutcome::SourceChanged << 200
        << QList<QByteArray>{"", at40} << v.left(4000000) << size;
    QTest::newRow("200 with a short page on a resume")
        << QList<Step>{{Step::CutFin, 2000000}, {Step::ShortPage}} << TransferOutcome::SourceChanged << 200
        << QList<QByteArray>{"", "bytes=2000000-"} << v.left(2000000) << size;
    QTest::newRow("206 from a larger copy")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Larger}} << TransferOutcome::SourceChanged << 206
        << QList<QByteArray>{"", at40} << v.left(4000000) << size;
    QTest::newRow("404 on the first request")
        << QList<Step>{{Step::Status, 404}} << TransferOutcome::HttpError << 404 << QList<QByteArray>{""}
        << QByteArray() << qint64(0);
    QTest::newRow("416 on a resume") << QList<Step>{{Step::CutFin, 4000000}, {Step::Status, 416}}
                                     << TransferOutcome::HttpError << 416 << QList<QByteArray>{"", at40}
                                     << v.left(4000000) << size;
    QTest::newRow("500 after two resumes")
        << QList<Step>{{Step::CutFin, 1000}, {Step::CutFin, 1000}, {Step::Status, 500}}
        << TransferOutcome::HttpError << 500 << QList<QByteArray>{"", "bytes=1000-", "bytes=2000-"}
        << v.left(2000) << size;
    QTest::newRow("empty first answer: no video") << QList<Step>{{Step::Empty}} << TransferOutcome::Empty << 0
                                                  << QList<QByteArray>{""} << QByteArray() << qint64(0);
    QTest::newRow("first answer without a length, closed at once: no video")
        << QList<Step>{{Step::Lengthless, 0}} << TransferOutcome::Empty << 0 << QList<QByteArray>{""}
        << QByteArray() << qint64(0);
    QTest::newRow("first answer without a length")
        << QList<Step>{{Step::Lengthless, 300000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{""} << v.left(300000) << qint64(0);
    // Without a usable length only an orderly end is the end; a failure is resumed.
    QTest::newRow("chunked first answer cut midway")
        << QList<Step>{{Step::ChunkedCut, 3000000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", "bytes=3000000-"} << v << qint64(0);
    QTest::newRow("first answer without a length, reset")
        << QList<Step>{{Step::LengthlessReset, 3000000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", "bytes=3000000-"} << v << qint64(0);
    QTest::newRow("doubled Content-Length, cut in order")
        << QList<Step>{{Step::DoubledLength, 4000000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40} << v << size;
    // Length lines that disagree give the body no end to trust, however libcurl framed it: the
    // server's word on the size held (416), or a resumed answer that ends in order, finishes it.
    QTest::newRow("two differing Content-Length lines")
        << QList<Step>{{Step::SplitLengths}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", "bytes=10000000-"} << v << size;
    QTest::newRow("whole size announced, then a shorter Content-Length line")
        << QList<Step>{{Step::SplitShort, 1000}, {Step::Serve}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", "bytes=1000-"} << v << qint64(0);
    // The server's own word on the size replaces the first answer's wrong length.
    QTest::newRow("length announced too long, then 416 with the size held")
        << QList<Step>{{Step::LongerLength, 1000}, {Step::Unsatisfiable, size}} << TransferOutcome::Complete
        << 0 << QList<QByteArray>{"", "bytes=10000000-"} << v << size;
    QTest::newRow("416 naming another size")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Unsatisfiable, 5000000}} << TransferOutcome::HttpError
        << 416 << QList<QByteArray>{"", at40} << v.left(4000000) << size;
    // Resume answers that cannot be placed are interruptions; the next usable one continues.
    QTest::newRow("206 as multipart/byteranges")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::Multipart}, {Step::Serve}} << TransferOutcome::Complete
        << 0 << QList<QByteArray>{"", at40, at40} << v << size;
    QTest::newRow("206 with an unreadable Content-Length")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::BadLength}, {Step::Serve}} << TransferOutcome::Complete
        << 0 << QList<QByteArray>{"", at40, at40} << v << size;
    QTest::newRow("206 whose length disagrees with its range")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::WrongLength}, {Step::Serve}}
        << TransferOutcome::Complete << 0 << QList<QByteArray>{"", at40, at40} << v << size;
    QTest::newRow("206 with Content-Range written bytes=")
        << QList<Step>{{Step::CutFin, 4000000}, {Step::MisspeltRange}} << TransferOutcome::Complete << 0
        << QList<QByteArray>{"", at40} << v << size;
    // The client gives up without failing at its redirect limit; nothing was fetched.
    QTest::newRow("redirect limit on the first request")
        << QList<Step>{{Step::Redirect}} << TransferOutcome::HttpError << 302
        << QList<QByteArray>(15, QByteArray()) << QByteArray() << qint64(0);
}

void TestTransferLoop::scenarios()
{
    QFETCH(QList<Step>, steps);
    QFETCH(TransferOutcome, outcome);
    QFETCH(int, status);
    QFETCH(QList<QByteArray>, ranges);
    QFETCH(QByteArray, expected);
    QFETCH(qint64, total);

    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, steps);

    Download d;
    d.http.setReadTimeout(1000);
    d.view.onReconnecting = [&](int n) {
        if (n > 20) // a loop that makes no headway is a failure here, not a hang
            d.stop = true;
    };
    const TransferResult result = d.run(videoUrl(server));

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.status, status);
    const QByteArray written = d.content();
    QCOMPARE(written.size(), expected.size());
    QVERIFY(written == expected);
    QCOMPARE(result.fileSize, expected.size());
    QCOMPARE(result.total, total);

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), ranges.size());
    for (qsizetype i = 0; i < requests.size(); ++i) {
        QCOMPARE(requests[i].header("range"), ranges[i]);
        QCOMPARE(requests[i].hasHeader("range"), !ranges[i].isEmpty());
        if (!ranges[i].isEmpty())
            QVERIFY(requests[i].raw.contains("\r\nrange: " + ranges[i] + "\r\n"));
    }
    // Every resumed pass said so first, with the offset it asked for.
    QList<QByteArray> resumed = ranges;
    resumed.removeAll(QByteArray());
    QCOMPARE(d.view.reconnectOffsets.size(), resumed.size());
    for (qsizetype i = 0; i < resumed.size(); ++i)
        QCOMPARE("bytes=" + QByteArray::number(d.view.reconnectOffsets[i]) + '-', resumed[i]);

    QCOMPARE(d.view.untruthful, 0);
    if (outcome == TransferOutcome::Complete)
        QCOMPARE(d.view.lastPosition, expected.size());
    // The first body, and only it, is announced with its headers.
    QCOMPARE(d.view.firstBodies, d.view.begins.isEmpty() ? 0 : 1);

    QVERIFY(!d.http.OnWorkBegin);
    QVERIFY(!d.http.OnWork);
}

// A body without a length over TLS, ended by the TCP close alone (no close_notify), as an
// attacker who cuts the connection would end it: that is an interruption, never the end.
void TestTransferLoop::tlsCutWithoutCloseNotifyIsResumed()
{
    QTemporaryDir trustDir;
    TestAuthority authority;
    QVERIFY(authority.isValid());
    const QString trustPath = trustDir.filePath(QStringLiteral("authority.pem"));
    QVERIFY(authority.writeCertificate(trustPath));
    const QByteArray oldTrust = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", trustPath.toLocal8Bit());
    const auto restore = qScopeGuard([&] {
        if (oldTrust.isNull())
            qunsetenv("SSL_CERT_FILE");
        else
            qputenv("SSL_CERT_FILE", oldTrust);
    });

    const TlsIdentity identity = authority.issue({QStringLiteral("127.0.0.1")});
    ScriptedServer server;
    QVERIFY(server.setTls(identity.certificatePem, identity.keyPem, true));
    QVERIFY(server.start());
    const QByteArray content = video().left(3145733);
    server.setHandler([content](const RecordedRequest &request) {
        if (request.hasHeader("range"))
            return ScriptedReply::fileRange(content, request);
        ScriptedReply reply = ScriptedReply::ok(content);
        reply.contentLength = false;
        reply.keepAlive = false;
        reply.cutAfterBodyBytes = 1500000;
        reply.closeNotify = false;
        return reply;
    });

    Download d;
    d.view.onReconnecting = [&](int n) {
        if (n > 5)
            d.stop = true;
    };
    const TransferResult result = d.run(videoUrl(server));
    QCOMPARE(result.outcome, TransferOutcome::Complete);
    QVERIFY(d.content() == content);
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[1].tls);
    QCOMPARE(requests[1].header("range"), QByteArray("bytes=1500000-"));
}

void TestTransferLoop::noPauseWhileBytesFlow()
{
    // Passes that brought bytes go on at once: with a pause of two minutes the cut would show.
    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, {{Step::CutRst, 4000000}, {Step::CutFin, 3000000}, {Step::Serve}});

    Download d;
    d.options.firstPauseMs = 120000;
    d.options.maxPauseMs = 120000;
    QElapsedTimer clock;
    clock.start();
    const TransferResult result = d.run(videoUrl(server));

    QVERIFY2(clock.elapsed() < 60000, "paused after a pass that received bytes");
    QCOMPARE(result.outcome, TransferOutcome::Complete);
    QVERIFY(d.content() == video());
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(d.view.begins.first(), video().size());
    QCOMPARE(result.total, video().size());
    QCOMPARE(d.view.untruthful, 0);
}

void TestTransferLoop::notReached_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("nothing listens") << 0;
    QTest::newRow("closed without an answer") << 1;
    QTest::newRow("no answer within the read limit") << 2;
}

void TestTransferLoop::notReached()
{
    QFETCH(int, kind);

    ScriptedServer server;
    QString url;
    if (kind == 0) {
        url = QStringLiteral("http://127.0.0.1:%1/v.flv").arg(closedPort());
    } else {
        QVERIFY(server.start());
        server.setHandler([kind](const RecordedRequest &) {
            if (kind == 1)
                return ScriptedReply::dropConnection();
            ScriptedReply silent;
            silent.silent = true;
            return silent;
        });
        url = videoUrl(server);
    }

    Download d;
    d.http.setReadTimeout(300);
    d.options.firstPauseMs = 120000; // no pause may follow a first pass that reached nothing
    QElapsedTimer clock;
    clock.start();
    const TransferResult result = d.run(url);

    QVERIFY(clock.elapsed() < 60000);
    QCOMPARE(result.outcome, TransferOutcome::NotReached);
    QCOMPARE(d.content(), QByteArray());
    QCOMPARE(result.fileSize, 0);
    QCOMPARE(result.total, 0);
    QVERIFY(d.view.begins.isEmpty());
    QCOMPARE(d.view.works, 0);
    if (kind != 0)
        QCOMPARE(server.requests().size(), 1);
}

void TestTransferLoop::closeFromThePump()
{
    // The window's close confirmation runs in a pump of the blocked request: it sets the stop flag
    // and disconnects. The server holds the body back for longer than the test may take.
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::fileRange(video(), request);
        reply.stallAtBodyByte = 4000000;
        reply.stallMs = 120000;
        return reply;
    });

    Download d;
    d.http.setReadTimeout(0);
    bool closing = false;
    d.view.onWork = postOnceAt(
        4000000,
        [&] {
            d.stop = true;
            d.http.Disconnect();
        },
        &closing);
    QElapsedTimer clock;
    clock.start();
    const TransferResult result = d.run(videoUrl(server));

    QVERIFY(clock.elapsed() < 60000);
    QVERIFY(closing);
    QCOMPARE(result.outcome, TransferOutcome::Stopped);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(d.content() == video().left(4000000)); // the partial file stays
    QCOMPARE(result.fileSize, 4000000);
    server.stop();
}

void TestTransferLoop::closeFromAHandler()
{
    // A stop flag set while data flows ends the request at the next block, without a
    // disconnect, and leaves a consistent file.
    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, {{Step::Serve}});

    Download d;
    d.view.onWork = [&](qint64 position) {
        if (position >= 3000000)
            d.stop = true;
    };
    const TransferResult result = d.run(videoUrl(server));

    QCOMPARE(result.outcome, TransferOutcome::Stopped);
    const QByteArray written = d.content();
    QVERIFY(written.size() >= 3000000);
    QVERIFY(written.size() < video().size());
    QVERIFY(written == video().left(written.size()));
    QCOMPARE(result.fileSize, written.size());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(d.view.untruthful, 0);
}

void TestTransferLoop::emptyAnswersKeepAsking()
{
    // After a cut the server keeps answering with 2xx and nothing: the loop asks again and
    // again, pausing between passes (20, 40, 40, 40 ms), until the window is closed.
    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, {{Step::CutFin, 1000}, {Step::Empty}});

    Download d;
    d.options.firstPauseMs = 20;
    d.options.maxPauseMs = 40;
    d.view.onReconnecting = [&](int n) {
        if (n == 5)
            d.stop = true;
    };
    QElapsedTimer clock;
    clock.start();
    const TransferResult result = d.run(videoUrl(server));

    QVERIFY(clock.elapsed() >= 20 + 40 + 40 + 40);
    QCOMPARE(result.outcome, TransferOutcome::Stopped);
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 6);
    for (qsizetype i = 1; i < requests.size(); ++i)
        QCOMPARE(requests[i].header("range"), QByteArray("bytes=1000-"));
    QVERIFY(d.content() == video().left(1000));
    QCOMPARE(result.total, video().size());
}

void TestTransferLoop::answersThatAddNothing_data()
{
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<bool>("deviceTarget"); // the file is /dev/null: written, never longer
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::addColumn<int>("requests");
    QTest::addColumn<qint64>("fileSize");

    // Four answered passes in a row without growth end the download.
    QTest::newRow("empty answers to the resume: the fourth ends it")
        << QList<Step>{{Step::CutFin, 1000}, {Step::Empty}} << false << TransferOutcome::NoProgress << 5
        << qint64(1000);
    QTest::newRow("unusable answers to the resume: the fourth ends it")
        << QList<Step>{{Step::CutFin, 1000}, {Step::Multipart}} << false << TransferOutcome::NoProgress << 5
        << qint64(1000);
    QTest::newRow("growth in between starts the count again")
        << QList<Step>{{Step::CutFin, 1000}, {Step::Empty},        {Step::Empty},
                       {Step::Empty},        {Step::CutFin, 1000}, {Step::Empty}}
        << false << TransferOutcome::NoProgress << 9 << qint64(2000);
    QTest::newRow("a target that swallows the whole file and stays empty")
        << QList<Step>{{Step::Serve}} << true << TransferOutcome::NoProgress << 4 << qint64(0);
    // No answer at all is the network being away: the loop waits it out.
    QTest::newRow("no answer to the resume: still asking at the tenth pass")
        << QList<Step>{{Step::CutFin, 1000}, {Step::Drop}} << false << TransferOutcome::Stopped << 11
        << qint64(1000);
}

// Request after request that adds nothing to the file is not repeated for ever.
void TestTransferLoop::answersThatAddNothing()
{
    QFETCH(QList<Step>, steps);
    QFETCH(bool, deviceTarget);
    QFETCH(TransferOutcome, outcome);
    QFETCH(int, requests);
    QFETCH(qint64, fileSize);

    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, steps);

    Download d;
    QFile device(QStringLiteral("/dev/null"));
    QFile &target = deviceTarget ? device : d.file;
    if (deviceTarget)
        QVERIFY(device.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    d.options.passesWithoutGrowth = 4;
    d.view.onReconnecting = [&](int n) {
        if (n == 10)
            d.stop = true;
    };
    const TransferResult result = runTransferLoop(d.http, target, videoUrl(server), d.stop, d.view,
                                                  d.options);

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(server.requests().size(), requests);
    QCOMPARE(result.fileSize, fileSize);
    if (!deviceTarget)
        QVERIFY(d.content() == video().left(fileSize));
}

void TestTransferLoop::closeEndsAPauseAtOnce()
{
    // A resumed request fails at once, then a pause of ten minutes begins; the window's events
    // keep running in it, and the close that one of them makes ends the loop.
    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, {{Step::CutFin, 1000}, {Step::Drop}});

    Download d;
    d.options.firstPauseMs = 600000;
    d.options.maxPauseMs = 600000;
    bool fired = false;
    d.view.onReconnecting = [&](int n) {
        if (n == 1) {
            QTimer::singleShot(100, [&] {
                fired = true;
                d.stop = true;
            });
        }
    };
    QElapsedTimer clock;
    clock.start();
    const TransferResult result = d.run(videoUrl(server));

    QVERIFY(fired);
    QVERIFY(clock.elapsed() < 60000);
    QCOMPARE(result.outcome, TransferOutcome::Stopped);
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(d.content() == video().left(1000));
}

void TestTransferLoop::unusableAnswersAreReported()
{
    // Resume answers that can never be placed keep the loop asking, with its pauses; from the
    // third in a row the user is told why, before every later pass too.
    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, {{Step::CutFin, 1000}, {Step::Multipart}});

    Download d;
    d.view.onReconnecting = [&](int n) {
        if (n == 6)
            d.stop = true;
    };
    const TransferResult result = d.run(videoUrl(server));

    QCOMPARE(result.outcome, TransferOutcome::Stopped);
    QVERIFY(d.content() == video().left(1000));
    QVERIFY(!d.view.problems.isEmpty());
    for (const auto &[problem, reconnects] : d.view.problems) {
        QCOMPARE(problem, TransferProblem::UnusableAnswers);
        QVERIFY2(reconnects >= 3, "reported before three unusable answers");
    }
    QCOMPARE(d.view.problems.first().second, 3);
}

namespace {

// An output file on a disk that is full until told otherwise. While full, each write goes to
// /dev/full instead, so the failure is the kernel's own ENOSPC as the file reports it.
class FillingFile final : public QFile {
public:
    using QFile::QFile;
    bool full = true;
    int refused = 0;

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        if (!full)
            return QFile::writeData(data, size);
        ++refused;
        const int fd = handle();
        const int saved = ::dup(fd);
        const int devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (saved < 0 || devFull < 0)
            qFatal("cannot set up /dev/full");
        ::dup2(devFull, fd);
        ::close(devFull);
        const qint64 n = QFile::writeData(data, size);
        ::dup2(saved, fd); // the file's own open description, its offset untouched
        ::close(saved);
        return n;
    }
};

} // namespace

void TestTransferLoop::diskFullIsReportedAndWaitedOut()
{
    // The disk fills up at 40 %: the loop keeps trying with its pauses and says why; once
    // there is room again the download ends byte for byte.
    ScriptedServer server;
    QVERIFY(server.start());
    scriptServer(server, {{Step::Serve}});

    QTemporaryDir dir;
    FillingFile file(dir.filePath(QStringLiteral("video.flv")));
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    file.full = false;
    bool stop = false;
    RecordingView view(file);
    view.onWork = [&](qint64 position) {
        if (position >= 4000000 && view.problems.isEmpty())
            file.full = true;
    };
    int shown = 0;
    view.onReconnecting = [&](int n) {
        shown = int(view.problems.size());
        if (n == 3)
            file.full = false; // room again
        if (n > 10)
            stop = true;
    };
    HttpClient http;
    http.setReadTimeout(5000);
    TransferOptions options;
    options.firstPauseMs = 20;
    options.maxPauseMs = 40;
    options.passesWithoutGrowth = 2; // passes that could not write wait for room; they do not count
    const TransferResult result = runTransferLoop(http, file, videoUrl(server), stop, view, options);

    QCOMPARE(result.outcome, TransferOutcome::Complete);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == video());
    QVERIFY(file.refused > 0);
    QVERIFY(!view.problems.isEmpty());
    for (const auto &entry : view.problems)
        QCOMPARE(entry.first, TransferProblem::DiskFull);
    QVERIFY(shown > 0);
    QCOMPARE(view.untruthful, 0);
}

// What the server holds when an earlier run's file is continued.
struct ServerFile {
    QByteArray content;
    QByteArray etag;
    QByteArray modified;
    bool ignoresRange = false; // answers 200 with the whole file
};

void TestTransferLoop::continueHeldFile_data()
{
    QTest::addColumn<qint64>("heldBytes");
    QTest::addColumn<HeldFile>("held");
    QTest::addColumn<ServerFile>("server");
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::addColumn<qint64>("total");

    const QByteArray etag = "\"v1\"";
    const QByteArray date = "Tue, 15 Dec 2026 10:00:00 GMT";
    const HeldFile recorded{video().size(), etag, date};
    const ServerFile same{video(), etag, date};
    const TransferOutcome complete = TransferOutcome::Complete;
    const TransferOutcome changed = TransferOutcome::SourceChanged;
    const qint64 size = video().size();

    QTest::newRow("same file: continued from the size held")
        << qint64(4000000) << recorded << same << complete << size;
    QTest::newRow("one byte held") << qint64(1) << recorded << same << complete << size;
    QTest::newRow("the answer carries no validators")
        << qint64(4000000) << recorded << ServerFile{video(), {}, {}} << complete << size;
    QTest::newRow("the record knows no total")
        << qint64(4000000) << HeldFile{0, {}, {}} << same << complete << size;
    QTest::newRow("200 to the range, same file")
        << qint64(4000000) << recorded << ServerFile{video(), etag, date, true} << complete << size;
    QTest::newRow("changed length") << qint64(4000000) << recorded << ServerFile{otherVideo(), etag, date}
                                    << changed << size;
    QTest::newRow("changed length, the record knows no total, shorter than held")
        << qint64(4000000) << HeldFile{0, etag, date} << ServerFile{video().left(3000000), {}, {}} << changed
        << qint64(0);
    QTest::newRow("changed ETag only")
        << qint64(4000000) << recorded << ServerFile{video(), "\"v2\"", date} << changed << size;
    QTest::newRow("weak ETag for a strong one")
        << qint64(4000000) << recorded << ServerFile{video(), "W/\"v1\"", date} << changed << size;
    QTest::newRow("changed Last-Modified only")
        << qint64(4000000) << recorded << ServerFile{video(), etag, "Wed, 16 Dec 2026 08:00:00 GMT"}
        << changed << size;
    QTest::newRow("200 to the range, changed length")
        << qint64(4000000) << recorded << ServerFile{otherVideo(), etag, date, true} << changed << size;
    QTest::newRow("200 to the range, changed ETag")
        << qint64(4000000) << recorded << ServerFile{video(), "\"v2\"", date, true} << changed << size;
    QTest::newRow("416: the server's file is as long as what is held")
        << qint64(4000000) << recorded << ServerFile{video().left(4000000), etag, date} << changed << size;
}

// A file that an earlier run left behind: the first request asks for the rest at once, the
// file ends byte-exact, and a server's file that is no longer the one held leaves it untouched.
void TestTransferLoop::continueHeldFile()
{
    QFETCH(qint64, heldBytes);
    QFETCH(HeldFile, held);
    QFETCH(ServerFile, server);
    QFETCH(TransferOutcome, outcome);
    QFETCH(qint64, total);

    ScriptedServer http;
    QVERIFY(http.start());
    http.setHandler([server](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::fileRange(server.content,
                                                       server.ignoresRange ? RecordedRequest() : request);
        if (!server.etag.isEmpty())
            reply.headers.append({QByteArray("ETag"), server.etag});
        if (!server.modified.isEmpty())
            reply.headers.append({QByteArray("Last-Modified"), server.modified});
        return reply;
    });

    Download d;
    QCOMPARE(d.file.write(video().left(heldBytes)), heldBytes);
    d.file.seek(0); // the loop writes at the end wherever the file stands
    const TransferResult result = runTransferLoop(d.http, d.file, videoUrl(http), d.stop, d.view, d.options,
                                                  held);

    QCOMPARE(result.outcome, outcome);
    const QByteArray written = d.content();
    const QByteArray expected = outcome == TransferOutcome::Complete ? video() : video().left(heldBytes);
    QCOMPARE(written.size(), expected.size());
    QVERIFY(written == expected);
    QCOMPARE(result.fileSize, expected.size());
    QCOMPARE(result.total, total);

    const QList<RecordedRequest> requests = http.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].header("range"), "bytes=" + QByteArray::number(heldBytes) + '-');
    // The held bytes are shown from the first moment, as after an interruption.
    QCOMPARE(d.view.reconnectOffsets, QList<qint64>{heldBytes});
    QCOMPARE(d.view.firstBodies, outcome == TransferOutcome::Complete ? 1 : 0);
    if (outcome == TransferOutcome::Complete) {
        QCOMPARE(d.view.begins, QList<qint64>{video().size()});
        QCOMPARE(d.view.lastPosition, video().size());
    }
    QCOMPARE(d.view.untruthful, 0);
}

namespace {

// A request of a download of an FLV video: which copy the server answers with, and where
// the answer is cut (0: not cut).
struct FlvStep {
    enum Copy {
        Same,      // the video, honouring the range
        Other,     // another video of the same length, honouring the range (no validator)
        OtherWhole // that other video, whole, with 200
    };
    Copy copy = Same;
    qint64 cutAt = 0;
};

} // namespace

void TestTransferLoop::flvJoins_data()
{
    QTest::addColumn<QByteArray>("served"); // the video as the server first has it
    QTest::addColumn<QList<FlvStep>>("steps");
    QTest::addColumn<TransferOutcome>("outcome");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); // the file afterwards
    QTest::addColumn<FlvVerdict>("verdict");  // of a complete file

    const QByteArray a = flvFile(40, 3000, 31);
    const QList<qint64> t = flvTagStarts(a);
    using S = FlvStep;
    using L = QList<FlvStep>;

    QTest::newRow("same copy, join inside a tag header")
        << a << L{{S::Same, t[5] + 6}, {S::Same}} << TransferOutcome::Complete << 0 << a
        << FlvVerdict::Verified;
    QTest::newRow("same copy, joins inside the header and a size field")
        << a << L{{S::Same, 5}, {S::Same, t[9] - 2 - 5}, {S::Same}} << TransferOutcome::Complete << 0 << a
        << FlvVerdict::Verified;
    // The server's copy changed to another video of the same length: what the file held before
    // the resumed request is all it holds afterwards.
    QTest::newRow("another copy joined inside a tag's data")
        << a << L{{S::Same, t[5] + 700}, {S::Other}} << TransferOutcome::SourceChanged << 206
        << a.left(t[5] + 700) << FlvVerdict::NotFlv;
    QTest::newRow("another copy joined inside a tag header")
        << a << L{{S::Same, t[5] + 6}, {S::Other}} << TransferOutcome::SourceChanged << 206
        << a.left(t[5] + 6) << FlvVerdict::NotFlv;
    QTest::newRow("another copy sent whole with 200 on a resume")
        << a << L{{S::Same, t[5] + 700}, {S::OtherWhole}} << TransferOutcome::SourceChanged << 200
        << a.left(t[5] + 700) << FlvVerdict::NotFlv;
    // A resumed pass too short to reach a tag vouches for nothing: its bytes go back too.
    QTest::newRow("another copy after a pass too short to judge")
        << a << L{{S::Same, t[5] + 700}, {S::Same, 10}, {S::Other}} << TransferOutcome::SourceChanged << 206
        << a.left(t[5] + 700) << FlvVerdict::NotFlv;
    // Without a sound chain before the join there is nothing to hold the new bytes against.
    QByteArray broken = a;
    broken[t[2]] = 7;
    const QByteArray other = flvFile(40, 3000, 32).leftJustified(a.size(), 'x', true);
    QTest::newRow("chain already broken before the join")
        << broken << L{{S::Same, t[5] + 700}, {S::Other}} << TransferOutcome::Complete << 0
        << broken.left(t[5] + 700) + other.mid(t[5] + 700) << FlvVerdict::Broken;
}

void TestTransferLoop::flvJoins()
{
    QFETCH(QByteArray, served);
    QFETCH(QList<FlvStep>, steps);
    QFETCH(TransferOutcome, outcome);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    QFETCH(FlvVerdict, verdict);

    // Another video of the same length: its Content-Range total matches, so only the
    // structure of its bytes tells it apart.
    const QByteArray other = flvFile(40, 3000, 32).leftJustified(served.size(), 'x', true);
    ScriptedServer server;
    QVERIFY(server.start());
    auto counter = std::make_shared<std::atomic<int>>(0);
    server.setHandler([=](const RecordedRequest &request) {
        const FlvStep step = steps.at(qMin<qsizetype>((*counter)++, steps.size() - 1));
        ScriptedReply reply = step.copy == FlvStep::OtherWhole
                                  ? ScriptedReply::fileRange(other, RecordedRequest())
                                  : ScriptedReply::fileRange(step.copy == FlvStep::Other ? other : served,
                                                             request);
        if (step.cutAt > 0)
            reply.cutAfterBodyBytes = step.cutAt;
        return reply;
    });

    Download d;
    d.view.onReconnecting = [&](int n) {
        if (n > 10)
            d.stop = true;
    };
    const TransferResult result = d.run(videoUrl(server));

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.status, status);
    const QByteArray written = d.content();
    QCOMPARE(written.size(), expected.size());
    QVERIFY(written == expected);
    QCOMPARE(result.fileSize, expected.size());
    QCOMPARE(server.requests().size(), steps.size());
    QCOMPARE(d.view.untruthful, 0);
    QCOMPARE(result.flv.verdict, verdict); // only a complete download has one
}

QTEST_GUILESS_MAIN(TestTransferLoop)
#include "tst_transferloop.moc"

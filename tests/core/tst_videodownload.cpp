/*
 * Runs downloads against a scripted HTTP server on the loopback address and checks the outcome,
 * the bytes left on disk, the record kept in the file's attributes and the requests the server
 * saw. Two of the tests put a partly held file in place, call run() once to be asked a question,
 * then call it again with an answer; the other two act from inside the progress callback of a
 * running transfer. The server, its request log and the sample record are shared, so
 * initTestCase() has to succeed first and init() resets the handler and log before each row.
 */
#include "download/DownloadRecord.h"
#include "download/FileAttributes.h"
#include "download/VideoDownload.h"
#include "net/HttpClient.h"

#include "ScriptedServer.h"
#include "TestBytes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

namespace {

// The inner quotes belong to the value: an HTTP entity tag is a quoted string.
const QByteArray kEtag = "\"v1\"";
const QByteArray kModified = "Tue, 15 Dec 2026 10:00:00 GMT";
const QString kPage = QStringLiteral("http://www.tavu.example/play/1");

// Built on the first call and kept for the whole run, so the served bytes and the expected bytes
// are the same array. The lengths and stall points used below all stay under its 400000 bytes.
const QByteArray &video()
{
    static const QByteArray content = randomBytes(400000, 31);
    return content;
}

// Default handler. It adds the same two validators that m_earlier holds, so a record written by a
// test agrees with what the server reports.
ScriptedReply servedVideo(const RecordedRequest &request)
{
    ScriptedReply reply = ScriptedReply::fileRange(video(), request);
    reply.headers.append({QByteArray("ETag"), kEtag});
    reply.headers.append({QByteArray("Last-Modified"), kModified});
    return reply;
}

// A failed open yields a marker instead of an empty array, so an unreadable file can't pass for an
// empty one in a comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The attributes are read through the open descriptor, so the QFile has to outlive the call. A
// file that can't be opened gives nullopt, which compares unequal to an expected record.
std::optional<DownloadRecord> recordOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return readDownloadRecord(FdFileAttributes(file.handle()));
}

// Writes bytes to path with record on it (none: no record).
bool writeFile(const QString &path, const QByteArray &bytes, const std::optional<DownloadRecord> &record)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    FdFileAttributes attributes(file.handle());
    return !record || writeDownloadRecord(attributes, *record);
}

// Keeps what the tests assert on and offers a hook into a running transfer. The hook runs after
// done is updated.
class CountingView final : public DownloadView {
public:
    void starting(const DownloadStart &start) override { starts.append(start); }
    void reconnecting(const TransferState &) override {}
    void workBegin(const TransferState &) override {}
    void work(const TransferState &state, qint64 count) override
    {
        // A position, overwritten on each call and not summed: offset 200000 with count 5000 gives
        // 205000.
        done = state.offset + count;
        if (onWork)
            onWork(done);
    }

    QList<DownloadStart> starts;
    qint64 done = 0;
    // Optional: while it is empty, the view only records.
    std::function<void(qint64)> onWork;
};

// What happens to the chosen file while the question to continue is up.
enum class Change { None, Appended, Deleted, Replaced, Symlinked, FolderRemoved };

} // namespace

class TestVideoDownload final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void answerActsOnTheQuestionedFile_data();
    void answerActsOnTheQuestionedFile();
    void restartKeepsTheFileUntilTheFirstByte_data();
    void restartKeepsTheFileUntilTheFirstByte();
    void fileGoneWhileRunning_data();
    void fileGoneWhileRunning();
    void stopKeepsBytesAndRecord();

private:
    DownloadRequest request(const QString &path) const;
    QString videoUrl() const;

    // Lives for the whole run, so rows that use the same file name overwrite the previous row's
    // file.
    QTemporaryDir m_dir;
    ScriptedServer m_server;
    // Filled once the server has a port, because the video address is part of it. Tests that need
    // a different address change a copy.
    DownloadRecord m_earlier;
};

void TestVideoDownload::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QFile probe(m_dir.filePath(QStringLiteral("probe")));
    QVERIFY(probe.open(QIODevice::WriteOnly));
    // The records live in file attributes, so without them no test here could mean anything. A
    // skip in initTestCase() skips all the test functions.
    if (FdFileAttributes(probe.handle()).set("user.tavu.probe", "1") != AttributeStatus::Ok)
        QSKIP("the temporary folder's file system keeps no user attributes");
    QVERIFY(m_server.start());
    // Has to follow start(), since videoUrl() reads the server's port.
    m_earlier = {kPage, videoUrl(), video().size(), kEtag, kModified, DownloadRecord::State::Partial};
}

// Qt Test calls this before each data row. Without it a stalling or failing handler would carry
// over into the next row, and the request counts would include earlier rows.
void TestVideoDownload::init()
{
    m_server.setHandler(servedVideo);
    m_server.clearRequests();
}

QString TestVideoDownload::videoUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v.flv").arg(m_server.port());
}

DownloadRequest TestVideoDownload::request(const QString &path) const
{
    DownloadRequest request;
    request.path = path;
    request.pageAddress = kPage;
    request.videoUrl = videoUrl();
    // Short pauses and a low limit of passes keep the rows that never receive a byte quick.
    request.transfer.firstPauseMs = 20;
    request.transfer.maxPauseMs = 40;
    request.transfer.passesWithoutGrowth = 3;
    return request;
}

// Five changes with two answers each give ten rows, and the unchanged file adds an eleventh as the
// control. Restarting an unchanged file is covered by restartKeepsTheFileUntilTheFirstByte().
void TestVideoDownload::answerActsOnTheQuestionedFile_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<HeldAnswer>("answer");

    const QList<std::pair<const char *, Change>> changes{{"appended to", Change::Appended},
                                                         {"deleted", Change::Deleted},
                                                         {"replaced by another partial", Change::Replaced},
                                                         {"swapped for a symlink", Change::Symlinked},
                                                         {"its folder removed", Change::FolderRemoved}};
    for (const auto &[name, change] : changes) {
        QTest::addRow("%s, then 继续下载", name) << change << HeldAnswer::Continue;
        QTest::addRow("%s, then 重新下载", name) << change << HeldAnswer::Restart;
    }
    QTest::newRow("unchanged, then 继续下载") << Change::None << HeldAnswer::Continue;
}

// The answer acts on the file the question described, or on nothing: a path that no longer
// names that file at that size leads to no request and leaves every file as it is.
void TestVideoDownload::answerActsOnTheQuestionedFile()
{
    QFETCH(Change, change);
    QFETCH(HeldAnswer, answer);

    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("videos"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/v.flv");
    // Both extra files sit outside the videos folder, so they survive its removal and other can be
    // checked in each changed row.
    const QString aside = dir.filePath(QStringLiteral("aside.flv"));
    const QString other = dir.filePath(QStringLiteral("other.flv"));
    const QByteArray held = video().left(150000);
    // Also a prefix of the video and given the same record, so the substitute looks just as fit to
    // continue; what sets it apart is being another file, with 90000 bytes instead of 150000.
    const QByteArray otherBytes = video().left(90000);
    QVERIFY(writeFile(path, held, m_earlier));
    QVERIFY(writeFile(other, otherBytes, m_earlier));

    HttpClient http;
    VideoDownload download(http, request(path));
    CountingView view;
    DownloadResult result = download.run(view);
    QCOMPARE(result.outcome, DownloadOutcome::NeedsAnswer);
    // Both numbers come without asking the server: the changed rows later find its request log
    // still empty. The total of 400000 is the one in the record.
    QCOMPARE(result.held, held.size());
    QCOMPARE(result.total, video().size());

    switch (change) {
    case Change::None:
        break;
    case Change::Appended: {
        // Appending keeps the same file and its record; only the size moves, from 150000 to
        // 155000.
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(QByteArray(5000, 'x')), 5000);
        break;
    }
    case Change::Deleted:
        QVERIFY(QFile::remove(path));
        break;
    case Change::Replaced:
        // Renaming moves the questioned file with its record, so its bytes can still be checked
        // under the new name.
        QVERIFY(QFile::rename(path, aside));
        QVERIFY(writeFile(path, otherBytes, m_earlier));
        break;
    case Change::Symlinked:
        QVERIFY(QFile::rename(path, aside));
        // The path now leads to other, so a download that followed the link would alter that file.
        QVERIFY(QFile::link(other, path));
        break;
    case Change::FolderRemoved:
        QVERIFY(QDir(folder).removeRecursively());
        break;
    }
    // Uses the same object as the first run, since the answer belongs to the question that object
    // asked.
    result = download.run(view, answer);

    if (change == Change::None) {
        QCOMPARE(result.outcome, DownloadOutcome::Complete);
        QVERIFY(readAll(path) == video());
        // An ended download stays ended: another call asks nothing more of anyone.
        QCOMPARE(download.run(view).outcome, DownloadOutcome::Complete);
        // One request covers all three run() calls: none for the question, one for the rest of the
        // video, none after completion.
        QCOMPARE(m_server.requests().size(), 1);
        return;
    }
    QCOMPARE(result.outcome, DownloadOutcome::FileChanged);
    QVERIFY(m_server.requests().isEmpty());
    QVERIFY(view.starts.isEmpty());
    QVERIFY(readAll(other) == otherBytes);
    QCOMPARE(recordOf(other), std::optional<DownloadRecord>(m_earlier));
    switch (change) {
    case Change::Appended:
        QVERIFY(readAll(path) == held + QByteArray(5000, 'x'));
        QCOMPARE(recordOf(path), std::optional<DownloadRecord>(m_earlier));
        break;
    case Change::Deleted:
    case Change::FolderRemoved:
        // The path must not be created again, neither by continuing nor by restarting.
        QVERIFY(!QFile::exists(path));
        break;
    case Change::Replaced:
    case Change::Symlinked:
        QVERIFY(readAll(aside) == held);
        QCOMPARE(recordOf(aside), std::optional<DownloadRecord>(m_earlier));
        break;
    case Change::None:
        break;
    }
}

void TestVideoDownload::restartKeepsTheFileUntilTheFirstByte_data()
{
    // 0, 2, 3 and 4 select a case in the handler, 5 falls through to its default, and 1 never
    // reaches the handler because the test changes the address instead.
    QTest::addColumn<int>("reply"); // what the server does; see below
    QTest::addColumn<DownloadOutcome>("outcome");

    QTest::newRow("404") << 0 << DownloadOutcome::HttpError;
    QTest::newRow("connection refused") << 1 << DownloadOutcome::NotReached;
    QTest::newRow("closed without an answer") << 2 << DownloadOutcome::NotReached;
    QTest::newRow("200 with an empty body") << 3 << DownloadOutcome::Empty;
    QTest::newRow("200, then cut before the first body byte") << 4 << DownloadOutcome::NoProgress;
    QTest::newRow("the video: replaced from its first byte") << 5 << DownloadOutcome::Complete;
}

// 重新下载 keeps what the file holds, and its record, until the new answer's first body byte:
// a start that fails before it leaves both as they were.
void TestVideoDownload::restartKeepsTheFileUntilTheFirstByte()
{
    QFETCH(int, reply);
    QFETCH(DownloadOutcome, outcome);

    // Captured by value, because the handler stays installed after this function returns, until
    // the next init().
    m_server.setHandler([reply](const RecordedRequest &request) {
        switch (reply) {
        case 0:
            return ScriptedReply::status(404, "gone");
        case 2:
            return ScriptedReply::dropConnection();
        case 3:
            return ScriptedReply::ok({});
        case 4: {
            ScriptedReply cut = servedVideo(request);
            // The headers go out as for a normal answer, but no body byte follows, so the held
            // file must not have been touched yet.
            cut.cutAfterBodyBytes = 0;
            cut.reset = true;
            return cut;
        }
        default:
            return servedVideo(request);
        }
    });
    const QString path = m_dir.filePath(QStringLiteral("restart.flv"));
    DownloadRequest asked = request(path);
    if (reply == 1) {
        // This server goes out of scope at the end of the block, leaving a port with no listener
        // for the download to be refused by.
        ScriptedServer closed;
        QVERIFY(closed.start());
        asked.videoUrl = QStringLiteral("http://127.0.0.1:%1/v.flv").arg(closed.port());
    }
    DownloadRecord earlier = m_earlier;
    // Keeps the record in step with the address asked for; it differs from m_earlier only in the
    // refused row.
    earlier.videoUrl = asked.videoUrl;
    const QByteArray held = randomBytes(120000, 32); // not the video's bytes: a cut would show
    QVERIFY(writeFile(path, held, earlier));

    HttpClient http;
    VideoDownload download(http, asked);
    CountingView view;
    QCOMPARE(download.run(view).outcome, DownloadOutcome::NeedsAnswer);
    const DownloadResult result = download.run(view, HeldAnswer::Restart);

    QCOMPARE(result.outcome, outcome);
    if (outcome == DownloadOutcome::Complete) {
        QVERIFY(readAll(path) == video());
        QCOMPARE(recordOf(path)->state, DownloadRecord::State::Complete);
        // A restart asks for the whole video, not for the part after the 120000 held bytes.
        QVERIFY(!m_server.requests().constFirst().hasHeader("range"));
        return;
    }
    QVERIFY(readAll(path) == held);
    QCOMPARE(recordOf(path), std::optional<DownloadRecord>(earlier));
}

void TestVideoDownload::fileGoneWhileRunning_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("the file deleted") << false;
    QTest::newRow("its folder removed") << true;
}

// A file that is no longer at its path is noticed within seconds, while the server still
// holds back the rest of the video.
void TestVideoDownload::fileGoneWhileRunning()
{
    QFETCH(bool, folder);

    // Long enough to tell noticing the loss from merely waiting the stall out: the check below
    // allows half of it, 10000 ms.
    const int stallMs = 20000;
    m_server.setHandler([stallMs](const RecordedRequest &request) {
        ScriptedReply reply = servedVideo(request);
        reply.stallAtBodyByte = 100000;
        reply.stallMs = stallMs;
        return reply;
    });
    QTemporaryDir dir;
    const QString sub = dir.filePath(QStringLiteral("videos"));
    QVERIFY(QDir().mkpath(sub));
    const QString path = sub + QStringLiteral("/gone.flv");

    HttpClient http;
    // Longer than the 20000 ms stall, so a read timeout can't be what ends the wait.
    http.setReadTimeout(60000);
    VideoDownload download(http, request(path));
    CountingView view;
    QElapsedTimer sinceGone;
    view.onWork = [&](qint64 done) {
        // Acts once, when the 100000 bytes sent before the stall have been reported. The running
        // timer doubles as the flag that it has already happened.
        if (done < 100000 || sinceGone.isValid())
            return;
        sinceGone.start();
        // A failing QVERIFY here returns from the lambda only; the download goes on, but the test
        // is still marked as failed.
        QVERIFY(folder ? QDir(sub).removeRecursively() : QFile::remove(path));
    };
    const DownloadResult result = download.run(view);

    // Shows that the hook really removed something; the elapsed time below means nothing for a
    // timer that never started.
    QVERIFY(sinceGone.isValid());
    QCOMPARE(result.outcome, DownloadOutcome::FileGone);
    QVERIFY2(sinceGone.elapsed() < stallMs / 2, qPrintable(QString::number(sinceGone.elapsed())));
    // The loss ends the download outright, with no second request.
    QCOMPARE(m_server.requests().size(), 1);
}

// stop() ends the download with the bytes and the record left for the next run to continue.
void TestVideoDownload::stopKeepsBytesAndRecord()
{
    m_server.setHandler([](const RecordedRequest &request) {
        ScriptedReply reply = servedVideo(request);
        reply.stallAtBodyByte = 200000;
        reply.stallMs = 3000;
        return reply;
    });
    const QString path = m_dir.filePath(QStringLiteral("stopped.flv"));
    HttpClient http;
    {
        // The inner block destroys this download before the file is inspected and a second one
        // opens it.
        VideoDownload download(http, request(path));
        CountingView view;
        view.onWork = [&](qint64 done) {
            // The server holds back everything after byte 200000, so stopping here gives an exact
            // size to check, not one that depends on timing.
            if (done >= 200000)
                download.stop();
        };
        const DownloadResult result = download.run(view);
        QCOMPARE(result.outcome, DownloadOutcome::Stopped);
        QCOMPARE(result.fileSize, 200000);
    }
    QVERIFY(readAll(path) == video().left(200000));
    const std::optional<DownloadRecord> left = recordOf(path);
    QVERIFY(left);
    QCOMPARE(left->state, DownloadRecord::State::Partial);

    m_server.setHandler(servedVideo);
    // Empties the log so that the first entry below belongs to the second download.
    m_server.clearRequests();
    VideoDownload again(http, request(path));
    CountingView view;
    // A new object knows only what is on disk. With the answer passed to its first run() it goes
    // straight on, without returning NeedsAnswer.
    const DownloadResult result = again.run(view, HeldAnswer::Continue);
    QCOMPARE(result.outcome, DownloadOutcome::Complete);
    QCOMPARE(view.starts.size(), 1);
    QVERIFY(view.starts[0].continuing);
    QCOMPARE(view.starts[0].held, 200000);
    // Offsets count from zero: bytes 0 to 199999 are held, so 200000 is the first one missing. The
    // open end asks for all the rest.
    QCOMPARE(m_server.requests().constFirst().header("range"), QByteArray("bytes=200000-"));
    QVERIFY(readAll(path) == video());
    QCOMPARE(recordOf(path)->state, DownloadRecord::State::Complete);
}

// Provides main() with a QCoreApplication, so no display is needed. The moc include after it is
// required because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestVideoDownload)
#include "tst_videodownload.moc"

/*
 * Feeds byte sequences of known content to FlvWalker and compares its verdict, the offset up to
 * which whole tags reach, its size notes and its judgement of joined downloads with expected
 * values. Rows built from helper bytes or ffmpeg fixtures drive four tests through Qt Test's data
 * functions. The same verdict rows are also given to the external flvmeta tool, so the
 * expectations themselves have an outside check. The join rows imitate a download that stops and
 * resumes, where markJoin() must come before the bytes of the new request. The last test compares
 * a walker primed from a file on disk with one fed the same bytes from memory.
 */
#include "download/FlvWalker.h"
#include "download/FlvWalkerFile.h"

#include "FlvBytes.h"
#include "TestBytes.h"
#include "TestFiles.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// QTest::addColumn and QFETCH carry the enum through Qt's meta-type system. The macro has to stand
// at global scope, ahead of the functions that use the type as a column.
Q_DECLARE_METATYPE(FlvVerdict)

namespace {

// A small file made with ffmpeg at build time; empty when it was not made.
QByteArray media(const char *name)
{
    // TAVU_TEST_MEDIA has to expand to a string literal, because it is joined with "/" at compile
    // time.
    return readBytes(QStringLiteral(TAVU_TEST_MEDIA "/") + QLatin1String(name));
}

// Feeds the bytes in pieces of `block`, the last one shorter when the length is no multiple: 10
// bytes in blocks of 4 go in as 4, 4 and 2. `block` must be above 0, or the loop would not
// advance. Empty input feeds nothing and goes straight to the verdict.
FlvCheck walk(const QByteArray &bytes, qint64 block, int *sizeNotes = nullptr)
{
    FlvWalker walker;
    for (qint64 at = 0; at < bytes.size(); at += block)
        walker.feed(bytes.constData() + at, qMin(block, bytes.size() - at));
    if (sizeNotes)
        *sizeNotes = walker.sizeNotes();
    return walker.verdict(bytes.size());
}

// The array is taken by value, so changing a byte leaves the caller's file as it was and many rows
// can start from the same one. `at` must lie inside the array.
QByteArray withByte(QByteArray bytes, qint64 at, char value)
{
    bytes[at] = value;
    return bytes;
}

// A sound hand-built file with the 4-byte size after each tag replaced by `size`.
QByteArray withWrongSizes(const QByteArray &flv, quint32 size)
{
    QByteArray bytes = flv;
    // The offsets come from the untouched file and stay right during the loop, since 4 bytes
    // replace 4 bytes. The field before the first tag, right after the header, is overwritten too.
    const QList<qint64> starts = flvTagStarts(flv);
    for (qint64 start : starts)
        bytes.replace(start - 4, 4, flvSize(size));
    // No tag follows the last size field, so the loop over tag starts does not reach it.
    bytes.replace(bytes.size() - 4, 4, flvSize(size));
    return bytes;
}

// The length is given because the data holds zero bytes; without it the array would end at the
// first of them, after one byte.
const QByteArray kScriptData = QByteArray("\x02\x00\x0aonMetaData\x08\x00\x00\x00\x00\x00\x00\x09", 21);

} // namespace

// Qt Test runs the private slots as tests and fills the rows of a test from the slot of the same
// name with _data added.
class TestFlvWalker final : public QObject {
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    // Sharing the rows means that a new verdict row is also put to flvmeta, so it needs a right
    // refereeDiffers value.
    void referee_data() { verdicts_data(); }
    void referee();
    void joins_data();
    void joins();
    void primedFromHeldFile_data();
    void primedFromHeldFile();
};

void TestFlvWalker::verdicts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("needsMedia"); // made with ffmpeg at build time
    QTest::addColumn<FlvVerdict>("verdict");
    // For a broken file, the offset where the first tag that is not whole begins. It is 0 when not
    // even one tag is whole, and also for the other verdicts.
    QTest::addColumn<qint64>("wholeUpTo");
    QTest::addColumn<int>("sizeNotes");
    // Why flvmeta --check judges the whole file otherwise; empty when it agrees.
    QTest::addColumn<QString>("refereeDiffers");

    const QByteArray h = flvFile(8, 200, 7);
    const QList<qint64> t = flvTagStarts(h);
    const QString agrees;
    using V = FlvVerdict;

    QTest::newRow("hand-built: whole") << h << false << V::Verified << qint64(0) << 0 << agrees;
    QTest::newRow("cut inside the signature") << h.left(2) << false << V::Broken << qint64(0) << 0 << agrees;
    QTest::newRow("cut inside the header") << h.left(6) << false << V::Broken << qint64(0) << 0 << agrees;
    QTest::newRow("cut inside the first size field")
        << h.left(11) << false << V::Broken << qint64(0) << 0 << agrees;
    // flvmeta: "file does not contain tags".
    QTest::newRow("header and first size only")
        << h.left(13) << false << V::Broken << qint64(0) << 0 << agrees;
    QTest::newRow("cut inside the first tag header")
        << h.left(20) << false << V::Broken << qint64(0) << 0 << agrees;
    // Tags 0 to 3 are whole here and tag 4 has 5 of its 11 header bytes, so the whole part ends at
    // t[4].
    QTest::newRow("cut inside a tag header") << h.left(t[4] + 5) << false << V::Broken << t[4] << 0 << agrees;
    QTest::newRow("cut after a tag header") << h.left(t[4] + 11) << false << V::Broken << t[4] << 0 << agrees;
    QTest::newRow("cut inside a tag's data")
        << h.left(t[4] + 40) << false << V::Broken << t[4] << 0 << agrees;
    // A tag counts as whole only once its trailing size field is there. Tag 4 has its data
    // complete in this row, yet the answer is still t[4] and not t[5].
    QTest::newRow("cut before a size field") << h.left(t[5] - 4) << false << V::Broken << t[4] << 0 << agrees;
    QTest::newRow("cut inside a size field") << h.left(t[5] - 1) << false << V::Broken << t[4] << 0 << agrees;
    QTest::newRow("cut inside the last size field")
        << h.chopped(2) << false << V::Broken << t.last() << 0 << agrees;
    // A cut exactly between two tags leaves a complete chain, so nothing in the bytes shows that
    // more should follow and the verdict is Verified.
    QTest::newRow("cut at a tag's start") << h.left(t[5]) << false << V::Verified << qint64(0) << 0 << agrees;
    // Nine notes: withWrongSizes() overwrites the field before each of the eight tags and the one
    // at the end. Wrong sizes are counted but do not break the chain.
    QTest::newRow("wrong sizes of the tag before only")
        << withWrongSizes(h, 77) << false << V::Verified << qint64(0) << 9
        << QStringLiteral(
               "flvmeta counts a wrong size of the tag before as an error; players do not read it");
    // The size field after a tag counts its 11-byte header plus its data, here 11 + 21 = 32.
    QTest::newRow("a script-data tag only")
        << flvHeader() + flvSize(0) + flvTag(18, kScriptData) + flvSize(11 + kScriptData.size()) << false
        << V::Verified << qint64(0) << 0 << agrees;
    // Zero data bytes still make a tag, with a size of 11. The second tag has two data bytes,
    // hence 13.
    QTest::newRow("a tag with empty data")
        << flvHeader() + flvSize(0) + flvTag(8, {}) + flvSize(11) + flvTag(9, "\x12v") + flvSize(13) << false
        << V::Verified << qint64(0) << 0 << agrees;
    // Setting 0x20 keeps the tag type in the low bits, so the walker must mask that bit off before
    // it checks the type. The row below with 0x80 shows that the higher bits are not forgiven in
    // the same way.
    QTest::newRow("filter bit on a tag")
        << withByte(h, t[3], char(0x20 | h[t[3]])) << false << V::Verified << qint64(0) << 0
        << QStringLiteral("flvmeta 1.2 does not know the filter bit (encrypted tags) and calls it an unknown "
                          "type");
    QTest::newRow("unknown tag type") << withByte(h, t[3], 7) << false << V::Broken << t[3] << 0 << agrees;
    QTest::newRow("reserved bits in a tag type")
        << withByte(h, t[3], char(0x80 | h[t[3]])) << false << V::Broken << t[3] << 0 << agrees;
    // The stream id takes the last 3 of the 11 header bytes, so offset 10 is its lowest byte.
    QTest::newRow("stream id not 0") << withByte(h, t[6] + 10, 1) << false << V::Broken << t[6] << 0
                                     << agrees;
    // The header announces 10 bytes and one padding byte makes that true. h.mid(9) then brings the
    // first size field and the tags, so a walker that assumed 9 would read them one byte off.
    QTest::newRow("header longer than 9 bytes")
        << flvHeader(10) + '\0' + h.mid(9) << false << V::Verified << qint64(0) << 0
        << QStringLiteral("flvmeta reads the first tag at byte 9 whatever the header says; players such as "
                          "FFmpeg follow the header's offset");
    QTest::newRow("header offset below 9")
        << flvHeader(8) + h.mid(9) << false << V::Broken << qint64(0) << 0 << agrees;

    const QByteArray page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>链接已失效</title></head>"
        "<body><p>您访问的视频地址已过期。</p></body></html>\n";
    QTest::newRow("HTML page") << page << false << V::WebPage << qint64(0) << 0 << agrees;
    QTest::newRow("HTML page with a byte-order mark")
        << "\xef\xbb\xbf" + page << false << V::WebPage << qint64(0) << 0 << agrees;
    QTest::newRow("plain-text page") << QByteArray("403 Forbidden\r\n") << false << V::WebPage << qint64(0)
                                     << 0 << agrees;
    QTest::newRow("long text page") << letterBytes(5000) << false << V::WebPage << qint64(0) << 0 << agrees;
    // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
    // the f of ftyp is one. The length 24 keeps the zero bytes in.
    QTest::newRow("another container (MP4)") << QByteArray("\0\0\0\x18"
                                                           "ftypmp42\0\0\0\0mp42isom",
                                                           24)
                                                    + randomBytes(400, 3)
                                             << false << V::NotFlv << qint64(0) << 0 << agrees;
    QTest::newRow("text, then binary")
        << "ID3\x04" + randomBytes(600, 4) << false << V::NotFlv << qint64(0) << 0 << agrees;
    // Only the first 512 bytes decide whether the content is text, so the zeros from byte 512 on
    // do not change the verdict. In the row above, the binary bytes begin at offset 3 and do
    // count.
    QTest::newRow("binary after the first 512 bytes of text")
        << letterBytes(512) + QByteArray(20, '\0') << false << V::WebPage << qint64(0) << 0 << agrees;
    QTest::newRow("empty file") << QByteArray("") << false << V::NotFlv << qint64(0) << 0 << agrees;

    const QByteArray av = media("av.flv");
    const QList<qint64> at = flvTagStarts(av);
    const QByteArray video = media("video.flv");
    QTest::newRow("ffmpeg: audio and video, whole") << av << true << V::Verified << qint64(0) << 0 << agrees;
    QTest::newRow("ffmpeg: video only, whole") << video << true << V::Verified << qint64(0) << 0 << agrees;
    // The cut rows index at[3] and at.last(), which an empty list does not have. Without the
    // fixtures only the two rows for whole files are added, and these are reported as skipped.
    if (at.size() > 4) {
        QTest::newRow("ffmpeg: cut inside the metadata tag")
            << av.left(100) << true << V::Broken << qint64(0) << 0 << agrees;
        QTest::newRow("ffmpeg: cut inside a tag header")
            << av.left(at[3] + 7) << true << V::Broken << at[3] << 0 << agrees;
        QTest::newRow("ffmpeg: cut inside a tag's data")
            << av.left(at[3] + 20) << true << V::Broken << at[3] << 0 << agrees;
        QTest::newRow("ffmpeg: cut inside the last size field")
            << av.chopped(3) << true << V::Broken << at.last() << 0 << agrees;
    }
}

void TestFlvWalker::verdicts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, needsMedia);
    QFETCH(FlvVerdict, verdict);
    QFETCH(qint64, wholeUpTo);
    QFETCH(int, sizeNotes);
    // Only media rows may be skipped for being empty; the row "empty file" has needsMedia false
    // and is tested.
    if (needsMedia && bytes.isEmpty())
        QSKIP("the ffmpeg fixtures were not made (no ffmpeg at build time)");

    int notes = -1;
    // The first walk takes the file in one piece and sets the reference. notes starts at -1, so a
    // count that was never written cannot pass for 0.
    const FlvCheck whole = walk(bytes, qMax<qint64>(bytes.size(), 1), &notes);
    QCOMPARE(whole.verdict, verdict);
    QCOMPARE(whole.wholeUpTo, wholeUpTo);
    QCOMPARE(notes, sizeNotes);

    // The blocks the network brings may cut the file anywhere: every block size gives the same.
    for (qint64 block = 1; block < bytes.size(); ++block) {
        // The loop stops one short of the full size, which was walked above. Its cost grows with
        // the square of the length, so keep the rows small: a 5000-byte row is already walked 4999
        // times here.
        const FlvCheck inBlocks = walk(bytes, block, &notes);
        QVERIFY2(inBlocks.verdict == verdict && inBlocks.wholeUpTo == wholeUpTo && notes == sizeNotes,
                 qPrintable(QStringLiteral("in blocks of %1 bytes").arg(block)));
    }

    // A walk that did not see every byte of the file gives no verdict.
    FlvWalker partial;
    // The walker gets the complete bytes but is told that the file is one byte longer, so even a
    // sound file must come out as NotFlv.
    partial.feed(bytes.constData(), bytes.size());
    QCOMPARE(partial.verdict(bytes.size() + 1).verdict, FlvVerdict::NotFlv);
}

void TestFlvWalker::referee()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, needsMedia);
    QFETCH(FlvVerdict, verdict);
    QFETCH(QString, refereeDiffers);
    if (needsMedia && bytes.isEmpty())
        QSKIP("the ffmpeg fixtures were not made (no ffmpeg at build time)");
    const QString flvmeta = QStandardPaths::findExecutable(QStringLiteral("flvmeta"));
    if (flvmeta.isEmpty())
        QSKIP("flvmeta is not installed (scripts/setup installs it)");

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("v.flv"));
    writeBytes(path, bytes);
    QProcess check;
    check.start(flvmeta, {QStringLiteral("--check"), QStringLiteral("--quiet"), path});
    // This is false both when the program cannot be started and when it runs longer than 30
    // seconds.
    QVERIFY(check.waitForFinished(30000));
    // An exit code means something only after a normal exit; a crash must not be read as
    // "invalid".
    QCOMPARE(check.exitStatus(), QProcess::NormalExit);
    const bool refereeValid = check.exitCode() == 0;

    // A difference must be known and explained in the row; an agreement must stay one.
    const bool same = refereeValid == (verdict == FlvVerdict::Verified);
    // Both directions fail the test. For the wrong-sizes row the walker says Verified and flvmeta
    // says invalid, so `same` is false and the row must carry a reason. If flvmeta came to accept
    // that file, the row would fail until its reason was removed.
    QVERIFY2(same == refereeDiffers.isEmpty(),
             qPrintable(QStringLiteral("flvmeta says %1 (exit %2)")
                            .arg(refereeValid ? QStringLiteral("valid") : QStringLiteral("invalid"))
                            .arg(check.exitCode())));
}

void TestFlvWalker::joins_data()
{
    QTest::addColumn<QByteArray>("first");          // the first request's bytes
    QTest::addColumn<QList<QByteArray>>("resumed"); // each later request's bytes, after a join
    QTest::addColumn<bool>("failed");
    // When several joins are open, the earliest one counts, as the bytes from there on are in
    // doubt.
    QTest::addColumn<qint64>("joinOffset"); // the earliest join not vouched for; -1 for none

    const QByteArray a = flvFile(10, 300, 11);
    const QList<qint64> t = flvTagStarts(a);
    // Made with the same count and size as `a` but another last argument, so the rows can continue
    // one file with the bytes of the other at the same offset.
    const QByteArray b = flvFile(10, 300, 12); // another file
    const QByteArray page = "<html><body>expired</body></html>";
    using L = QList<QByteArray>;
    const qint64 none = -1;

    // left(n) and mid(n) at the same offset give back exactly `a`, so the joined stream is sound,
    // and the tags after the join are enough to vouch for it.
    QTest::newRow("same file, join inside data") << a.left(t[2] + 50) << L{a.mid(t[2] + 50)} << false << none;
    QTest::newRow("same file, join inside a tag header")
        << a.left(t[2] + 6) << L{a.mid(t[2] + 6)} << false << none;
    QTest::newRow("same file, join inside a size field")
        << a.left(t[2] - 2) << L{a.mid(t[2] - 2)} << false << none;
    QTest::newRow("same file, join inside the file header") << a.left(5) << L{a.mid(5)} << false << none;
    // The passes end at t[1] + 3, t[3] + 3 and t[5] + 3, each 3 bytes into a tag header: the
    // second starts at t[1] + 3 and is t[3] - t[1] long. Two tag starts lie between one join and
    // the next, so each is settled in turn.
    QTest::newRow("same file, joins in every tag")
        << a.left(t[1] + 3) << L{a.mid(t[1] + 3, t[3] - t[1]), a.mid(t[3] + 3, t[5] - t[3]), a.mid(t[5] + 3)}
        << false << none;
    // The first tag after this join is the only one left: nothing breaks, nothing vouches.
    QTest::newRow("same file, join before the last tag")
        << a.left(t.last() - 3) << L{a.mid(t.last() - 3)} << false << t.last() - 3;

    QTest::newRow("another file, join inside data")
        << a.left(t[2] + 50) << L{b.mid(t[2] + 50)} << true << t[2] + 50;
    QTest::newRow("another file, join inside a tag header")
        << a.left(t[2] + 6) << L{b.mid(t[2] + 6)} << true << t[2] + 6;
    QTest::newRow("another file, join at a tag start") << a.left(t[3]) << L{b.mid(t[3])} << true << t[3];
    QTest::newRow("a page after the join") << a.left(t[3] + 9) << L{page} << true << t[3] + 9;
    // Byte 11 lies 2 bytes into the size field after the 9-byte header. The header alone is
    // therefore enough for a join to be judged, unlike the 2 bytes in the last row.
    QTest::newRow("a page after a join inside the first size field")
        << a.left(11) << L{page} << true << qint64(11);
    // A pass too short to reach a tag leaves its join open; a failure later takes it back too.
    QTest::newRow("another file after a join left open")
        << a.left(t[2] + 50) << L{a.mid(t[2] + 50, 10), b.mid(t[2] + 60)} << true << t[2] + 50;
    // The second pass ends 20 bytes after t[3], so it shows one good 11-byte header and 9 data
    // bytes. That does not yet vouch for the first join, and the later failure is put down to t[2]
    // + 50 and not to t[3] + 20.
    QTest::newRow("one sound tag, then another file")
        << a.left(t[2] + 50) << L{a.mid(t[2] + 50, t[3] + 20 - (t[2] + 50)), b.mid(t[3] + 20)} << true
        << t[2] + 50;

    // No sound FLV chain before the join: nothing to hold the new bytes against.
    QTest::newRow("chain broken before the join")
        << withByte(a, t[1], 7).left(t[2] + 50) << L{b.mid(t[2] + 50)} << false << none;
    QTest::newRow("not an FLV before the join") << page.left(10) << L{b.mid(10)} << false << none;
    QTest::newRow("join inside the signature") << a.left(2) << L{page} << false << none;
}

void TestFlvWalker::joins()
{
    QFETCH(QByteArray, first);
    QFETCH(QList<QByteArray>, resumed);
    QFETCH(bool, failed);
    QFETCH(qint64, joinOffset);

    FlvWalker walker;
    walker.feed(first.constData(), first.size());
    // Without a join there is nothing that could fail, whatever the first bytes are.
    QVERIFY(!walker.joinFailed());
    for (const QByteArray &pass : resumed) {
        // The join belongs to the position reached so far, so it must be marked before the new
        // bytes are fed.
        walker.markJoin();
        walker.feed(pass.constData(), pass.size());
    }
    QCOMPARE(walker.joinFailed(), failed);
    QCOMPARE(walker.joinOffset(), joinOffset);
    // The row's name decides whether this check runs, so rows that rebuild the complete file must
    // keep the "same file" prefix. Passing position() as the file size tells the walker that it
    // has seen the complete file.
    if (QByteArray(QTest::currentDataTag()).startsWith("same file"))
        QCOMPARE(walker.verdict(walker.position()).verdict, FlvVerdict::Verified);
}

void TestFlvWalker::primedFromHeldFile_data()
{
    QTest::addColumn<QByteArray>("held");

    const QByteArray a = flvFile(12, 40000, 21); // tags larger than one read
    const QList<qint64> t = flvTagStarts(a);
    QTest::newRow("whole file") << a;
    QTest::newRow("cut inside a tag's data") << a.left(t[7] + 3000);
    QTest::newRow("cut inside a tag header") << a.left(t[7] + 4);
    // The chain breaks at t[3] but the bytes go on to t[8], so the position must keep counting
    // after the break.
    QTest::newRow("broken chain") << withByte(a, t[3], 7).left(t[8]);
    QTest::newRow("text page") << letterBytes(3000);
    QTest::newRow("another container") << randomBytes(70000, 5);
}

void TestFlvWalker::primedFromHeldFile()
{
    // A download that continues a file from an earlier run walks its held bytes first; the
    // walk then stands where feeding those bytes would have left it.
    QFETCH(QByteArray, held);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("held.flv"));
    writeBytes(path, held);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The file stands at its end, as it would before appending. Priming has to read from the start
    // and then put the position back.
    QVERIFY(file.seek(held.size()));

    FlvWalker primed;
    QVERIFY(primeFlvWalker(primed, file));
    FlvWalker fed;
    fed.feed(held.constData(), held.size());

    QCOMPARE(primed.position(), held.size());
    // If the position were left elsewhere, the next write would overwrite held bytes.
    QCOMPARE(file.pos(), held.size()); // the next write still appends
    const FlvCheck a = primed.verdict(held.size());
    const FlvCheck b = fed.verdict(held.size());
    // The fed walker serves as the reference, so the rows need no expected values of their own.
    QCOMPARE(a.verdict, b.verdict);
    QCOMPARE(a.wholeUpTo, b.wholeUpTo);
    QCOMPARE(primed.skippable(), fed.skippable());
    QCOMPARE(primed.sizeNotes(), fed.sizeNotes());
}

// Creates a QCoreApplication but no GUI application, so the test runs without a display.
QTEST_GUILESS_MAIN(TestFlvWalker)
#include "tst_flvwalker.moc"

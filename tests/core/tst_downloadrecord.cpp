#include "download/DownloadRecord.h"
#include "download/FileAttributes.h"
#include "download/RecordKeeper.h"

#include "MemoryAttributes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace Names = DownloadRecordNames;

namespace {

using Attributes = QMap<QByteArray, QByteArray>;

const QString kVideo = QStringLiteral("http://v3.tavu.example/up/flv/1/2/3/clip.flv");

Attributes wholeRecord()
{
    return {{Names::origin, "http://www.tavu.example/play/123"},
            {Names::video, kVideo.toUtf8()},
            {Names::total, "10000000"},
            {Names::etag, "\"5f1-abc\""},
            {Names::modified, "Tue, 15 Dec 2026 10:00:00 GMT"},
            {Names::state, "partial"}};
}

Attributes with(Attributes attributes, const char *name, const QByteArray &value)
{
    attributes.insert(name, value);
    return attributes;
}

Attributes without(Attributes attributes, const char *name)
{
    attributes.remove(name);
    return attributes;
}

} // namespace

class TestDownloadRecord final : public QObject {
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void writeReadsBack();
    void failedWriteLeavesNoRecord();
    void strongEtagOnly_data();
    void strongEtagOnly();
    void originWithoutPassword_data();
    void originWithoutPassword();
    void unreadableFieldsLeftOut_data();
    void unreadableFieldsLeftOut();
    void continuable_data();
    void continuable();
    void realFileSystem();
};

void TestDownloadRecord::read_data()
{
    QTest::addColumn<Attributes>("attributes");
    QTest::addColumn<bool>("isRecord");
    QTest::addColumn<qint64>("total");

    const Attributes whole = wholeRecord();
    QTest::newRow("whole record") << whole << true << qint64(10000000);
    QTest::newRow("complete") << with(whole, Names::state, "complete") << true << qint64(10000000);
    QTest::newRow("verified") << with(whole, Names::state, "verified") << true << qint64(10000000);
    QTest::newRow("no total: unknown") << without(whole, Names::total) << true << qint64(0);
    QTest::newRow("no ETag, no date, no origin")
        << without(without(without(whole, Names::etag), Names::modified), Names::origin) << true
        << qint64(10000000);
    QTest::newRow("no attributes at all") << Attributes() << false << qint64(0);
    QTest::newRow("no state") << without(whole, Names::state) << false << qint64(0);
    QTest::newRow("unknown state") << with(whole, Names::state, "done") << false << qint64(0);
    QTest::newRow("state with a line end") << with(whole, Names::state, "partial\n") << false << qint64(0);
    QTest::newRow("no video address") << without(whole, Names::video) << false << qint64(0);
    QTest::newRow("empty video address") << with(whole, Names::video, "") << false << qint64(0);
    QTest::newRow("video address with a control character")
        << with(whole, Names::video, kVideo.toUtf8() + "\r\nX") << false << qint64(0);
    QTest::newRow("oversized video address")
        << with(whole, Names::video, "http://v.example/" + QByteArray(9000, 'a')) << false << qint64(0);
    QTest::newRow("total not a number") << with(whole, Names::total, "lots") << false << qint64(0);
    QTest::newRow("total negative") << with(whole, Names::total, "-5") << false << qint64(0);
    QTest::newRow("total zero") << with(whole, Names::total, "0") << false << qint64(0);
    QTest::newRow("total with a blank") << with(whole, Names::total, "100 ") << false << qint64(0);
    QTest::newRow("total beyond 64 bits")
        << with(whole, Names::total, "99999999999999999999") << false << qint64(0);
    QTest::newRow("total of 10^18 bytes: no real file")
        << with(whole, Names::total, "999999999999999999") << false << qint64(0);
    QTest::newRow("total one byte past a pebibyte")
        << with(whole, Names::total, "1125899906842625") << false << qint64(0);
    QTest::newRow("total of a pebibyte")
        << with(whole, Names::total, "1125899906842624") << true << qint64(1125899906842624);
    QTest::newRow("empty total") << with(whole, Names::total, "") << false << qint64(0);
    QTest::newRow("weak ETag") << with(whole, Names::etag, "W/\"5f1\"") << false << qint64(0);
    QTest::newRow("unquoted ETag") << with(whole, Names::etag, "5f1") << false << qint64(0);
    QTest::newRow("oversized ETag") << with(whole, Names::etag, '"' + QByteArray(600, 'e') + '"') << false
                                    << qint64(0);
    QTest::newRow("oversized date") << with(whole, Names::modified, QByteArray(600, 'd')) << false
                                    << qint64(0);
    QTest::newRow("oversized origin")
        << with(whole, Names::origin, "http://p.example/" + QByteArray(9000, 'p')) << false << qint64(0);
}

void TestDownloadRecord::read()
{
    QFETCH(Attributes, attributes);
    QFETCH(bool, isRecord);
    QFETCH(qint64, total);

    MemoryAttributes memory;
    memory.values = attributes;
    const std::optional<DownloadRecord> record = readDownloadRecord(memory);
    QCOMPARE(record.has_value(), isRecord);
    if (record) {
        QCOMPARE(record->videoUrl, kVideo);
        QCOMPARE(record->total, total);
        QCOMPARE(record->etag, attributes.value(Names::etag));
        QCOMPARE(record->lastModified, attributes.value(Names::modified));
        QCOMPARE(record->originUrl, QString::fromUtf8(attributes.value(Names::origin)));
    }
}

void TestDownloadRecord::writeReadsBack()
{
    MemoryAttributes memory;
    // An earlier download's record must leave nothing behind.
    memory.values = wholeRecord();

    DownloadRecord record;
    record.originUrl = QStringLiteral("http://www.tavu.example/play/视频");
    record.videoUrl = kVideo;
    record.total = 0;
    record.state = DownloadRecord::State::Partial;
    QVERIFY(writeDownloadRecord(memory, record));
    QCOMPARE(memory.values.value(Names::origin), record.originUrl.toUtf8());
    QVERIFY(!memory.values.contains(Names::total));
    QVERIFY(!memory.values.contains(Names::etag));
    QVERIFY(!memory.values.contains(Names::modified));
    QCOMPARE(readDownloadRecord(memory), std::optional<DownloadRecord>(record));

    QVERIFY(setDownloadRecordState(memory, DownloadRecord::State::Complete));
    QCOMPARE(readDownloadRecord(memory)->state, DownloadRecord::State::Complete);

    QVERIFY(removeDownloadRecord(memory));
    QVERIFY(memory.values.isEmpty());
}

void TestDownloadRecord::failedWriteLeavesNoRecord()
{
    MemoryAttributes memory;
    memory.values = with(wholeRecord(), Names::state, "complete");
    memory.failSets = true;
    DownloadRecord record;
    record.videoUrl = kVideo;
    QVERIFY(!writeDownloadRecord(memory, record));
    // The old complete state is gone: nothing vouches for a file being replaced.
    QVERIFY(!readDownloadRecord(memory));

    MemoryAttributes none;
    none.supported = false;
    QVERIFY(!writeDownloadRecord(none, record));
    QVERIFY(!readDownloadRecord(none));
    QVERIFY(removeDownloadRecord(none));
}

void TestDownloadRecord::strongEtagOnly_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("validator");
    QTest::newRow("strong") << QByteArray("\"abc-1\"") << QByteArray("\"abc-1\"");
    QTest::newRow("strong, blanks around") << QByteArray("  \"abc\" ") << QByteArray("\"abc\"");
    QTest::newRow("empty strong tag") << QByteArray("\"\"") << QByteArray("\"\"");
    QTest::newRow("weak") << QByteArray("W/\"abc\"") << QByteArray();
    QTest::newRow("unquoted") << QByteArray("abc") << QByteArray();
    QTest::newRow("quote inside") << QByteArray("\"a\"b\"") << QByteArray();
    QTest::newRow("none") << QByteArray() << QByteArray();
}

void TestDownloadRecord::strongEtagOnly()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, validator);
    QCOMPARE(strongEtag(header), validator);
}

void TestDownloadRecord::originWithoutPassword_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("recorded");
    QTest::newRow("plain address kept as typed") << QStringLiteral("http://www.tavu.example/play/123?a=1")
                                                 << QStringLiteral("http://www.tavu.example/play/123?a=1");
    QTest::newRow("user and password dropped")
        << QStringLiteral("http://ann:s3cret@www.tavu.example/play/123")
        << QStringLiteral("http://www.tavu.example/play/123");
    QTest::newRow("user alone dropped") << QStringLiteral("http://ann@www.tavu.example/play/123")
                                        << QStringLiteral("http://www.tavu.example/play/123");
}

// Anyone who can read the file can read its attributes.
void TestDownloadRecord::originWithoutPassword()
{
    QFETCH(QString, address);
    QFETCH(QString, recorded);
    auto memory = std::make_unique<MemoryAttributes>();
    MemoryAttributes *seen = memory.get();
    RecordKeeper keeper(std::move(memory), address, kVideo);
    keeper.begin(100, {});
    QVERIFY(keeper.recording());
    QCOMPARE(QString::fromUtf8(seen->values.value(Names::origin)), recorded);
    QVERIFY(!seen->values.value(Names::origin).contains("s3cret"));
}

void TestDownloadRecord::unreadableFieldsLeftOut_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("modified");
    QTest::addColumn<QString>("recordedAddress");
    QTest::addColumn<QByteArray>("recordedModified");
    const QString page = QStringLiteral("http://www.tavu.example/play/123");
    const QByteArray date = "Tue, 15 Dec 2026 10:00:00 GMT";
    QTest::newRow("both readable") << page << date << page << date;
    QTest::newRow("a tab inside the address") << page + QStringLiteral("\tx") << date << QString() << date;
    QTest::newRow("an address of 9000 characters") << page + QString(9000, u'a') << date << QString() << date;
    QTest::newRow("a control character in the date")
        << page << QByteArray("Tue,\x01 15 Dec") << page << QByteArray();
    QTest::newRow("a date of 600 bytes") << page << QByteArray(600, 'd') << page << QByteArray();
}

// What the server or the user sends must not make the whole record unreadable.
void TestDownloadRecord::unreadableFieldsLeftOut()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, modified);
    QFETCH(QString, recordedAddress);
    QFETCH(QByteArray, recordedModified);
    auto memory = std::make_unique<MemoryAttributes>();
    MemoryAttributes *seen = memory.get();
    RecordKeeper keeper(std::move(memory), address, kVideo);
    keeper.begin(100, {{"ETag", "\"a\""}, {"Last-Modified", modified}});
    const std::optional<DownloadRecord> record = readDownloadRecord(*seen);
    QVERIFY(record);
    QCOMPARE(record->originUrl, recordedAddress);
    QCOMPARE(record->lastModified, recordedModified);
    QCOMPARE(record->etag, QByteArray("\"a\""));
    QCOMPARE(record->total, qint64(100));
}

void TestDownloadRecord::continuable_data()
{
    QTest::addColumn<Attributes>("attributes");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("offered");

    const Attributes whole = wholeRecord();
    QTest::newRow("partial of this video") << whole << qint64(4000000) << true;
    QTest::newRow("one byte short") << whole << qint64(9999999) << true;
    QTest::newRow("all of it held") << whole << qint64(10000000) << false;
    QTest::newRow("more than the total") << whole << qint64(10000001) << false;
    QTest::newRow("empty file") << whole << qint64(0) << false;
    QTest::newRow("total unknown, any size") << without(whole, Names::total) << qint64(123456789) << true;
    QTest::newRow("complete") << with(whole, Names::state, "complete") << qint64(4000000) << false;
    QTest::newRow("verified") << with(whole, Names::state, "verified") << qint64(4000000) << false;
    QTest::newRow("another video") << with(whole, Names::video,
                                           "http://v3.tavu.example/up/flv/9/9/9/other.flv")
                                   << qint64(4000000) << false;
    QTest::newRow("garbled") << with(whole, Names::total, "4e6") << qint64(4000000) << false;
    QTest::newRow("no record") << Attributes() << qint64(4000000) << false;
}

void TestDownloadRecord::continuable()
{
    QFETCH(Attributes, attributes);
    QFETCH(qint64, size);
    QFETCH(bool, offered);

    auto memory = std::make_unique<MemoryAttributes>();
    memory->values = attributes;
    RecordKeeper keeper(std::move(memory), QStringLiteral("http://www.tavu.example/play/123"), kVideo);
    QCOMPARE(keeper.continuable(size).has_value(), offered);
}

// The record on a real file: written as a new download's first answer begins, completed at
// the end, and gone once the file is replaced.
void TestDownloadRecord::realFileSystem()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("clip.flv")));
    QVERIFY(file.open(QIODevice::ReadWrite));
    FdFileAttributes probe(file.handle());
    const AttributeStatus can = probe.set("user.tavu.probe", "1");
    if (can == AttributeStatus::NotSupported)
        QSKIP("the file system of the temporary folder keeps no user attributes");
    QCOMPARE(can, AttributeStatus::Ok);
    QCOMPARE(probe.remove("user.tavu.probe"), AttributeStatus::Ok);
    QCOMPARE(probe.get("user.tavu.probe", 10).status, AttributeStatus::Missing);
    QCOMPARE(probe.remove("user.tavu.probe"), AttributeStatus::Ok);

    const QString origin = QStringLiteral("http://www.tavu.example/play/123");
    RecordKeeper keeper(std::make_unique<FdFileAttributes>(file.handle()), origin, kVideo);
    keeper.begin(10000000, {{"ETag", "\"5f1\""}, {"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}});
    QVERIFY(keeper.recording());
    QVERIFY(keeper.continuable(1).has_value());

    FdFileAttributes attributes(file.handle());
    std::optional<DownloadRecord> record = readDownloadRecord(attributes);
    QVERIFY(record);
    QCOMPARE(record->originUrl, origin);
    QCOMPARE(record->videoUrl, kVideo);
    QCOMPARE(record->total, qint64(10000000));
    QCOMPARE(record->etag, QByteArray("\"5f1\""));
    QCOMPARE(record->lastModified, QByteArray("Tue, 15 Dec 2026 10:00:00 GMT"));
    QCOMPARE(record->state, DownloadRecord::State::Partial);
    QCOMPARE(attributes.get(Names::origin, 100).value, origin.toUtf8());

    keeper.complete();
    QCOMPARE(readDownloadRecord(attributes)->state, DownloadRecord::State::Complete);
    QVERIFY(!keeper.continuable(1));
    keeper.complete(true); // and the video's structure was found whole
    QCOMPARE(readDownloadRecord(attributes)->state, DownloadRecord::State::Verified);
    QVERIFY(!keeper.continuable(1));

    keeper.forget();
    QVERIFY(!readDownloadRecord(attributes));
    QCOMPARE(attributes.get(Names::origin, 100).status, AttributeStatus::Missing);
    QCOMPARE(attributes.get(Names::video, 100).status, AttributeStatus::Missing);
}

QTEST_APPLESS_MAIN(TestDownloadRecord)
#include "tst_downloadrecord.moc"

/*
 * Table tests for turning typed text or a dropped QMimeData into one address with an outcome, and
 * for deciding which addresses count as play pages. A slot ending in _data fills rows, and Qt Test
 * then runs the slot of the same name once per row, which fetches the columns by name. Drop rows
 * pass through one helper that builds the QMimeData, where a null value means the format is
 * absent. Rows share no state, so each can be run alone.
 */
#include "page/PlayPageAddress.h"
#include "text/HandedAddress.h"

#include <QElapsedTimer>
#include <QMimeData>
#include <QTest>

// The macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace, and before the type is used as a table column.
Q_DECLARE_METATYPE(HandedOutcome)

namespace {

// This is a bare host without scheme or port, as isPlayPageAddress takes it for its second
// argument.
const QString kPageHost = QStringLiteral("www.tavu.example");
// It serves both as input and as expected address, so its host has to stay equal to kPageHost or
// the accepting rows of playPage fail.
const QString kPlay = QStringLiteral("http://www.tavu.example/play/good");

// isNull rather than isEmpty decides whether a format is set, so the tables can tell "not in the
// drop" from "there but empty". The object has no parent, and the caller owns it.
QMimeData *mimeOf(const QByteArray &uriList, const QString &text)
{
    auto *data = new QMimeData;
    if (!uriList.isNull())
        data->setData(QStringLiteral("text/uri-list"), uriList);
    if (!text.isNull())
        data->setText(text);
    return data;
}

} // namespace

class TestHandedAddress final : public QObject {
    Q_OBJECT
private slots:
    void text_data();
    void text();
    void drop_data();
    void drop();
    void hugeInputIsRefusedQuickly_data();
    void hugeInputIsRefusedQuickly();
    void playPage_data();
    void playPage();
};

void TestHandedAddress::text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<HandedOutcome>("outcome");
    QTest::addColumn<QString>("address");

    QTest::newRow("plain") << kPlay << HandedOutcome::Ok << kPlay;
    // Only the ends are trimmed, and a final CR LF is not taken for a second line.
    QTest::newRow("blanks, tabs and a line end trimmed")
        << (QStringLiteral(" \t") + kPlay + QStringLiteral(" \r\n")) << HandedOutcome::Ok << kPlay;
    QTest::newRow("blank inside kept, as typed")
        << QStringLiteral("http://a/b c") << HandedOutcome::Ok << QStringLiteral("http://a/b c");
    QTest::newRow("not an address is still text")
        << QStringLiteral("视频") << HandedOutcome::Ok << QStringLiteral("视频");
    QTest::newRow("empty") << QString() << HandedOutcome::Empty << QString();
    // Trimming comes before the one-line check: this text holds a line feed, yet nothing is left
    // of it, so it is Empty and not NotOneLine.
    QTest::newRow("control characters only")
        << QStringLiteral(" \x01\n\t") << HandedOutcome::Empty << QString();
    QTest::newRow("line feed inside")
        << (kPlay + QStringLiteral("\nhttp://x/")) << HandedOutcome::NotOneLine << QString();
    QTest::newRow("carriage return inside")
        << QStringLiteral("http://a/\rb") << HandedOutcome::NotOneLine << QString();
    QTest::newRow("NUL inside") << QString::fromUtf16(u"http://a/\0b", 11) << HandedOutcome::NotOneLine
                                << QString();
    // The literal is split because "b" is a hex digit and would be read as part of the \x escape.
    QTest::newRow("DEL inside") << QStringLiteral("http://a/\x7f"
                                                  "b")
                                << HandedOutcome::NotOneLine << QString();
    QTest::newRow("C1 NEL inside") << QString::fromUtf16(u"http://a/\u0085b") << HandedOutcome::NotOneLine
                                   << QString();
    // U+2028 is a separator and not a control character, so a test for control characters alone
    // would let it pass.
    QTest::newRow("line separator inside")
        << QString::fromUtf16(u"http://a/\u2028b") << HandedOutcome::NotOneLine << QString();
    const QString longest = QStringLiteral("http://a/") + QString(kMaxAddressLength - 9, u'x');
    QTest::newRow("as long as the box holds") << longest << HandedOutcome::Ok << longest;
    QTest::newRow("one more") << (longest + u'x') << HandedOutcome::TooLong << QString();
}

void TestHandedAddress::text()
{
    QFETCH(QString, text);
    QFETCH(HandedOutcome, outcome);
    QFETCH(QString, address);

    const HandedAddress handed = handedAddress(text);
    QCOMPARE(handed.outcome, outcome);
    QCOMPARE(handed.address, address);
}

void TestHandedAddress::drop_data()
{
    QTest::addColumn<QByteArray>("uriList"); // null: none in the drop
    QTest::addColumn<QString>("text");       // null: none in the drop
    QTest::addColumn<HandedOutcome>("outcome");
    QTest::addColumn<QString>("address");

    const QByteArray none;
    const QString noText;
    // The text differs from the link, so the expected address can only have come from the list.
    QTest::newRow("browser link: list wins over its text")
        << QByteArray("http://www.tavu.example/play/good\r\n") << QStringLiteral("链接文字")
        << HandedOutcome::Ok << kPlay;
    // Comment and blank lines are not entries. If they were counted, this list would give Several.
    QTest::newRow("list with comment and blank lines")
        << QByteArray("# from a page\r\n\r\nhttp://www.tavu.example/play/good\r\n") << noText
        << HandedOutcome::Ok << kPlay;
    QTest::newRow("list with bare LF and no final line end")
        << QByteArray("\nhttp://www.tavu.example/play/good") << noText << HandedOutcome::Ok << kPlay;
    // The escapes must not be decoded on the way, so "%E8%A7%86" stays nine characters.
    QTest::newRow("escapes kept as sent")
        << QByteArray("http://www.tavu.example/play/%E8%A7%86") << noText << HandedOutcome::Ok
        << QStringLiteral("http://www.tavu.example/play/%E8%A7%86");
    QTest::newRow("two links") << QByteArray("http://a/1\r\nhttp://a/2\r\n") << noText
                               << HandedOutcome::Several << QString();
    // A list that is present decides alone, even without entries: the text "x" is not used in its
    // place.
    QTest::newRow("list of comments only")
        << QByteArray("# nothing\r\n") << QStringLiteral("x") << HandedOutcome::Empty << QString();
    QTest::newRow("a local file") << QByteArray("file:///home/u/a.flv\r\n") << QStringLiteral("/home/u/a.flv")
                                  << HandedOutcome::LocalFile << QString();
    QTest::newRow("plain text") << none << (QStringLiteral("  ") + kPlay + QStringLiteral("\n"))
                                << HandedOutcome::Ok << kPlay;
    QTest::newRow("plain text of two lines")
        << none << (kPlay + QStringLiteral("\n") + kPlay) << HandedOutcome::NotOneLine << QString();
    QTest::newRow("plain text with a tab inside")
        << none << QStringLiteral("http://a/\tb") << HandedOutcome::NotOneLine << QString();
    // NoText means that neither format was there, while Empty means that something was there and
    // held no address.
    QTest::newRow("neither") << none << noText << HandedOutcome::NoText << QString();
}

void TestHandedAddress::drop()
{
    QFETCH(QByteArray, uriList);
    QFETCH(QString, text);
    QFETCH(HandedOutcome, outcome);
    QFETCH(QString, address);

    std::unique_ptr<QMimeData> data(mimeOf(uriList, text));
    const HandedAddress handed = addressFromDrop(*data);
    QCOMPARE(handed.outcome, outcome);
    QCOMPARE(handed.address, address);
}

void TestHandedAddress::hugeInputIsRefusedQuickly_data()
{
    QTest::addColumn<QByteArray>("uriList");
    QTest::addColumn<QString>("text");
    QTest::addColumn<HandedOutcome>("outcome");

    // An entry takes 22 to 25 bytes, 248,890 in all. The expected TooLong, instead of Several or
    // LocalFile, shows that size is judged before the entries.
    QByteArray manyFiles;
    for (int i = 0; i < 10000; ++i)
        manyFiles += "file:///home/u/" + QByteArray::number(i) + ".flv\r\n";
    // These 30,000 bytes are expected to pass the size check, so it is the number of entries that
    // refuses them.
    QByteArray manyShort;
    for (int i = 0; i < 10000; ++i)
        manyShort += "a\r\n";
    const QString megabyte = QStringLiteral("http://www.tavu.example/play/") + QString(1 << 20, u'x');
    QTest::newRow("10 000 files") << manyFiles << QString() << HandedOutcome::TooLong;
    QTest::newRow("10 000 short entries") << manyShort << QString() << HandedOutcome::Several;
    QTest::newRow("1 MB address in a list") << megabyte.toUtf8() << QString() << HandedOutcome::TooLong;
    QTest::newRow("1 MB address as text") << QByteArray() << megabyte << HandedOutcome::TooLong;
}

// Refused outright, not read entry by entry into the box.
void TestHandedAddress::hugeInputIsRefusedQuickly()
{
    QFETCH(QByteArray, uriList);
    QFETCH(QString, text);
    QFETCH(HandedOutcome, outcome);

    std::unique_ptr<QMimeData> data(mimeOf(uriList, text));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i) // a drag is judged again and again while it moves
        QCOMPARE(addressFromDrop(*data).outcome, outcome);
    // The bound covers all 100 calls, 50 ms each on average, which leaves slow machines plenty of
    // room.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void TestHandedAddress::playPage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("test site play page") << kPlay << true;
    QTest::newRow("demo site play page") << QStringLiteral("http://www.tavu.example/v/demo.html") << true;
    QTest::newRow("https") << QStringLiteral("https://www.tavu.example/v/demo-tls.html") << true;
    QTest::newRow("host in capitals") << QStringLiteral("HTTP://WWW.TAVU.EXAMPLE/play/good") << true;
    QTest::newRow("query and fragment") << QStringLiteral("http://www.tavu.example/play/123?a=1#t") << true;
    QTest::newRow("copied with its line end") << (kPlay + QStringLiteral("\n")) << true;
    QTest::newRow("Chinese page name") << QStringLiteral("http://www.tavu.example/play/视频") << true;
    // The page analysis, not the form of the path, decides what a play page is.
    QTest::newRow("any path: a play page elsewhere")
        << QStringLiteral("http://www.tavu.example/v_show/id_XMTIzNDU2.html") << true;
    QTest::newRow("any path: front page") << QStringLiteral("https://www.tavu.example/") << true;
    QTest::newRow("any path: host alone") << QStringLiteral("http://www.tavu.example") << true;
    QTest::newRow("any path: deeper") << QStringLiteral("http://www.tavu.example/play/a/b") << true;

    QTest::newRow("another site") << QStringLiteral("http://www.example.com/play/good") << false;
    // The host is compared whole: this one begins with kPageHost but goes on after it.
    QTest::newRow("the site's name inside another")
        << QStringLiteral("http://www.tavu.example.com/play/good") << false;
    QTest::newRow("video server") << QStringLiteral("http://vs3.tavu.example/up/flv/1/2/3/a.flv") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://www.tavu.example/play/good") << false;
    QTest::newRow("file") << QStringLiteral("file:///play/good") << false;
    QTest::newRow("port of its own") << QStringLiteral("http://www.tavu.example:8080/play/good") << false;
    // A written port is refused even when it is the default one and would lead to the same server.
    QTest::newRow("default port written out") << QStringLiteral("http://www.tavu.example:80/v/1") << false;
    // Here the user name is present but empty, so asking only whether it is empty would miss the
    // "@".
    QTest::newRow("empty user name") << QStringLiteral("http://@www.tavu.example/v/1") << false;
    QTest::newRow("user name") << QStringLiteral("http://ann:pw@www.tavu.example/play/good") << false;
    QTest::newRow("without scheme") << QStringLiteral("www.tavu.example/play/good") << false;
    QTest::newRow("in a sentence") << (QStringLiteral("see ") + kPlay) << false;
    QTest::newRow("two addresses") << (kPlay + QStringLiteral("\n") + kPlay) << false;
    // handedAddress keeps a blank inside the text, so the refusal has to come from the play page
    // check.
    QTest::newRow("blank inside") << (kPlay + QStringLiteral(" x")) << false;
    QTest::newRow("text") << QStringLiteral("猫和老鼠") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestHandedAddress::playPage()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QCOMPARE(isPlayPageAddress(text, kPageHost), accepted);
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestHandedAddress)
#include "tst_handedaddress.moc"

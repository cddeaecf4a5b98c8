// The HTTP rules the client decides itself: what counts as a redirect, which proxy challenge
// is answered, how addresses are encoded and resolved.
#include "net/HttpWire.h"

#include <QTest>

// The enum travels through the test tables as a column value, and Qt Test stores those by
// metatype. The macro has to stand at global scope, before the first addColumn or QFETCH that uses
// the type.
Q_DECLARE_METATYPE(HttpWire::AuthScheme)

class TestHttpWire final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots and pairs them by name: the slot ending in _data fills a
    // table, then its partner runs once per row. Rename both together, or the QFETCH calls find no
    // table to read from.
    void redirectRule_data();
    void redirectRule();
    void announcedLength_data();
    void announcedLength();
    void contentRange_data();
    void contentRange();
    void pickAuthScheme_data();
    void pickAuthScheme();
    void encodeUrl_data();
    void encodeUrl();
    void resolveLocation_data();
    void resolveLocation();
    void statusOfLine_data();
    void statusOfLine();
};

// The rows pin how status and Location work together. The 3xx codes here redirect even without a
// Location, except 304, which needs one. 200 and 404 redirect only because of the header, while
// 201 does not even with it.
void TestHttpWire::redirectRule_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("redirect");

    QTest::newRow("301") << 301 << QByteArray("/x") << true;
    // A null array means that the header is left out altogether, not sent empty.
    QTest::newRow("302 without Location") << 302 << QByteArray() << true;
    QTest::newRow("307") << 307 << QByteArray("/x") << true;
    QTest::newRow("300") << 300 << QByteArray() << true;
    QTest::newRow("304") << 304 << QByteArray() << false;
    QTest::newRow("304 with Location") << 304 << QByteArray("/x") << true;
    QTest::newRow("200 with Location") << 200 << QByteArray("/x") << true;
    // Two blanks are not null, so the header is really sent; a value of nothing but blanks must
    // count like no Location.
    QTest::newRow("200 with blank Location") << 200 << QByteArray("  ") << false;
    QTest::newRow("201 with Location") << 201 << QByteArray("/x") << false;
    QTest::newRow("404 with Location") << 404 << QByteArray("/x") << true;
    QTest::newRow("200") << 200 << QByteArray() << false;
}

void TestHttpWire::redirectRule()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(bool, redirect);
    // The unrelated header keeps the list from being empty in the rows without a Location.
    HttpWire::Headers headers{{"Server", "t"}};
    if (!location.isNull())
        headers.append({"location", location});
    QCOMPARE(HttpWire::isRedirect(status, headers), redirect);
}

// A length of 0 stands for no usable announcement, so malformed, contradictory and missing values
// share one result.
void TestHttpWire::announcedLength_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headerBlock");
    QTest::addColumn<qint64>("length");

    QTest::newRow("content-length") << 200 << QByteArray("Content-Length: 1048576") << qint64(1048576);
    // 5000000000 exceeds 4294967295, so a 32-bit length anywhere on the way would truncate it.
    QTest::newRow("above 4 GiB") << 200 << QByteArray("content-length: 5000000000") << qint64(5000000000);
    QTest::newRow("none") << 200 << QByteArray() << qint64(0);
    // With chunked coding the body's size is not known in advance, so the 10 must be ignored
    // although it parses well.
    QTest::newRow("chunked wins") << 200 << QByteArray("Content-Length: 10\nTransfer-Encoding: chunked")
                                  << qint64(0);
    QTest::newRow("gzip, chunked") << 200 << QByteArray("Transfer-Encoding: gzip, chunked") << qint64(0);
    // A 204 answer has no body, whatever length it claims.
    QTest::newRow("204") << 204 << QByteArray("Content-Length: 10") << qint64(0);
    QTest::newRow("garbage") << 200 << QByteArray("Content-Length: ten") << qint64(0);
    QTest::newRow("negative") << 200 << QByteArray("Content-Length: -5") << qint64(0);
    // Repeated lengths: identical values are one value, differing ones give none.
    QTest::newRow("list of equal values") << 200 << QByteArray("Content-Length: 42, 42") << qint64(42);
    QTest::newRow("equal lines") << 200 << QByteArray("Content-Length: 42\nContent-Length: 42") << qint64(42);
    QTest::newRow("list of differing values") << 200 << QByteArray("Content-Length: 42, 43") << qint64(0);
    // Both orders are tested, so taking the first, the last, the smaller or the larger value would
    // each fail in one of the two rows.
    QTest::newRow("differing lines, small first")
        << 200 << QByteArray("Content-Length: 10\nContent-Length: 3145729") << qint64(0);
    QTest::newRow("differing lines, large first")
        << 200 << QByteArray("Content-Length: 3145729\nContent-Length: 10") << qint64(0);
    // The comma opens a second, empty element, which spoils the whole value even though 42 could
    // be read.
    QTest::newRow("empty list element") << 200 << QByteArray("Content-Length: 42,") << qint64(0);
    QTest::newRow("digits then junk") << 200 << QByteArray("Content-Length: 42abc") << qint64(0);
    // Only plain digits count; a lenient number parser would take the sign and return 42.
    QTest::newRow("sign") << 200 << QByteArray("Content-Length: +42") << qint64(0);
    // Twenty digits do not fit a qint64, whose maximum is 9223372036854775807. Overflow has to
    // give 0, not a wrapped or clamped number.
    QTest::newRow("beyond 63 bits") << 200 << QByteArray("Content-Length: 99999999999999999999") << qint64(0);
}

// In valid rows -1 marks a part the header leaves open. In invalid rows the three numbers are mere
// fillers, because the test stops after checking the flag.
void TestHttpWire::contentRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("total");

    QTest::newRow("range of a known total")
        << QByteArray("bytes 100-199/1000") << true << qint64(100) << qint64(199) << qint64(1000);
    QTest::newRow("unknown total") << QByteArray("bytes 100-199/*") << true << qint64(100) << qint64(199)
                                   << qint64(-1);
    // There is no range here, yet the value is valid because it still tells the total.
    QTest::newRow("unsatisfied") << QByteArray("bytes */1000") << true << qint64(-1) << qint64(-1)
                                 << qint64(1000);
    QTest::newRow("misspelt with =") << QByteArray("bytes=0-9/10") << true << qint64(0) << qint64(9)
                                     << qint64(10);
    QTest::newRow("upper case, blanks")
        << QByteArray("  BYTES  5 - 9 / 10 ") << true << qint64(5) << qint64(9) << qint64(10);
    // With both parts open the value says nothing, so it is rejected, unlike the two rows with a
    // single star.
    QTest::newRow("nothing at all") << QByteArray("bytes */*") << false << qint64(-1) << qint64(-1)
                                    << qint64(-1);
    QTest::newRow("other unit") << QByteArray("items 0-9/10") << false << qint64(-1) << qint64(-1)
                                << qint64(-1);
    QTest::newRow("last before first")
        << QByteArray("bytes 9-5/10") << false << qint64(-1) << qint64(-1) << qint64(-1);
    // The last position is inclusive: a total of 10 has bytes 0 to 9, so 10 is already one too
    // far.
    QTest::newRow("last past the total")
        << QByteArray("bytes 0-10/10") << false << qint64(-1) << qint64(-1) << qint64(-1);
    QTest::newRow("no total") << QByteArray("bytes 0-9") << false << qint64(-1) << qint64(-1) << qint64(-1);
    QTest::newRow("negative first") << QByteArray("bytes -1-9/10") << false << qint64(-1) << qint64(-1)
                                    << qint64(-1);
    QTest::newRow("empty") << QByteArray() << false << qint64(-1) << qint64(-1) << qint64(-1);
}

void TestHttpWire::contentRange()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(qint64, total);
    const HttpWire::ContentRange range = HttpWire::parseContentRange(value);
    QCOMPARE(range.valid, valid);
    // The positions carry meaning only in a valid range, so a rejected value ends the test here.
    if (!valid)
        return;
    QCOMPARE(range.first, first);
    QCOMPARE(range.last, last);
    QCOMPARE(range.total, total);
}

void TestHttpWire::announcedLength()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headerBlock);
    QFETCH(qint64, length);
    HttpWire::Headers headers;
    // Each line becomes its own entry and duplicates are kept, which the rows with repeated
    // lengths depend on. An empty block splits into one empty line without a colon, so the header
    // list stays empty.
    for (const QByteArray &line : headerBlock.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    QCOMPARE(HttpWire::announcedLength(status, headers), length);
}

// Each list element is the value of one challenge header, in the order received.
void TestHttpWire::pickAuthScheme_data()
{
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::addColumn<HttpWire::AuthScheme>("scheme");

    using S = HttpWire::AuthScheme;
    QTest::newRow("basic") << QList<QByteArray>{"Basic realm=\"p\""} << S::Basic;
    // Order decides, not a ranking of the schemes.
    QTest::newRow("first line wins") << QList<QByteArray>{"NTLM", "Basic realm=\"p\""} << S::Ntlm;
    QTest::newRow("unsupported skipped")
        << QList<QByteArray>{"Negotiate", "Digest realm=\"p\", nonce=\"n\""} << S::Digest;
    // The comma inside the quotes belongs to Bearer's realm; the challenge that counts is the
    // Basic after the closing quote.
    QTest::newRow("several in one line")
        << QList<QByteArray>{"Bearer realm=\"a, Basic b\", Basic realm=\"x\""} << S::Basic;
    // type and title also follow a comma, but the equals sign makes them parameters of Newauth,
    // which is not supported, so nothing is picked.
    QTest::newRow("params are not schemes")
        << QList<QByteArray>{"Newauth realm=\"apps\", type=1, title=\"Login\""} << S::None;
    QTest::newRow("lower case") << QList<QByteArray>{"basic realm=x"} << S::Basic;
    QTest::newRow("none") << QList<QByteArray>{} << S::None;
}

void TestHttpWire::pickAuthScheme()
{
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(HttpWire::AuthScheme, scheme);
    QCOMPARE(HttpWire::pickAuthScheme(challenges), scheme);
}

// An empty result means that the address is refused.
void TestHttpWire::encodeUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("plain") << QStringLiteral("http://vs1.example/up/flv/1/2/3/a.flv")
                           << QByteArray("http://vs1.example/up/flv/1/2/3/a.flv");
    QTest::newRow("query kept") << QStringLiteral("http://h/play?v=abc&x=1")
                                << QByteArray("http://h/play?v=abc&x=1");
    // Each character becomes its UTF-8 bytes in percent form, three for each of the two Chinese
    // ones, and the blank becomes %20.
    QTest::newRow("utf-8 path") << QStringLiteral("http://h/视频 1.htm")
                                << QByteArray("http://h/%E8%A7%86%E9%A2%91%201.htm");
    // User info and fragment go, but the port stays.
    QTest::newRow("user info dropped")
        << QStringLiteral("http://u:p@h:81/x#frag") << QByteArray("http://h:81/x");
    QTest::newRow("https") << QStringLiteral("https://h/x?y=1#f") << QByteArray("https://h/x?y=1");
    QTest::newRow("https, capitals and a port")
        << QStringLiteral("HTTPS://h:8443/x") << QByteArray("https://h:8443/x");
    QTest::newRow("ftp refused") << QStringLiteral("ftp://h/x") << QByteArray();
    // The scheme must match as a whole; a test for the prefix http or https would let this
    // through.
    QTest::newRow("look-alike scheme refused") << QStringLiteral("httpss://h/x") << QByteArray();
    QTest::newRow("no host") << QStringLiteral("http:///x") << QByteArray();
    QTest::newRow("relative") << QStringLiteral("/x") << QByteArray();
}

void TestHttpWire::encodeUrl()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, encoded);
    QCOMPARE(HttpWire::encodeUrl(url), encoded);
}

void TestHttpWire::resolveLocation_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("resolved");

    // The base has a port, a directory and a query, so the rows show which of them survive.
    const QByteArray http = "http://h:8080/a/d/e?q=1";
    const QByteArray https = "https://h/a/d/e?q=1";
    // Dropping e from /a/d/e leaves /a/d/, and the two dots climb to /a/, giving /a/b/c.flv. The
    // base's q=1 is lost and the location's own query is kept.
    QTest::newRow("relative") << http << QByteArray("../b/c.flv?x=1")
                              << QByteArray("http://h:8080/a/b/c.flv?x=1");
    QTest::newRow("absolute path") << http << QByteArray("/root") << QByteArray("http://h:8080/root");
    QTest::newRow("other host") << http << QByteArray("http://other/x") << QByteArray("http://other/x");
    // Only the scheme comes from the base; its port 8080 must not carry over to the new host.
    QTest::newRow("scheme relative") << http << QByteArray("//other:81/x") << QByteArray("http://other:81/x");
    // The location arrives as raw UTF-8 bytes, which are escaped one by one.
    QTest::newRow("spaces and utf-8")
        << http << QByteArray("/a b/\xe8\xa7\x86") << QByteArray("http://h:8080/a%20b/%e8%a7%86");
    QTest::newRow("credentials dropped")
        << http << QByteArray("http://u:p@other/x#f") << QByteArray("http://other/x");
    QTest::newRow("to https") << http << QByteArray("https://other/x") << QByteArray("https://other/x");
    QTest::newRow("ftp not followed") << http << QByteArray("ftp://other/x") << QByteArray();
    QTest::newRow("relative on https")
        << https << QByteArray("../b/c.flv") << QByteArray("https://h/a/b/c.flv");
    QTest::newRow("scheme relative on https")
        << https << QByteArray("//other/x") << QByteArray("https://other/x");
    // Leaving https for http is resolved like any other change of host.
    QTest::newRow("https to http") << https << QByteArray("http://other/x") << QByteArray("http://other/x");
    QTest::newRow("https, credentials dropped")
        << https << QByteArray("https://u:p@other:8443/x") << QByteArray("https://other:8443/x");
}

void TestHttpWire::resolveLocation()
{
    QFETCH(QByteArray, base);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, resolved);
    // Both sides are lowered because percent escapes may use either case of hex digits. This test
    // therefore cannot notice a change of letter case, while encodeUrl compares exactly.
    QCOMPARE(HttpWire::resolveLocation(base, location).toLower(), resolved.toLower());
}

void TestHttpWire::statusOfLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("status");

    QTest::newRow("1.1") << QByteArray("HTTP/1.1 206 Partial Content") << 206;
    QTest::newRow("1.0 no reason") << QByteArray("HTTP/1.0 404") << 404;
    // The version must open the line, so a status line quoted inside a header value gives -1.
    QTest::newRow("header") << QByteArray("Location: HTTP/1.1 200") << -1;
    // A status needs three digits; 20 is not read as a short number.
    QTest::newRow("short") << QByteArray("HTTP/1.1 20") << -1;
}

void TestHttpWire::statusOfLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, status);
    QCOMPARE(HttpWire::statusOfLine(line), status);
}

// This main creates no application object, so tests added here cannot rely on one, for example for
// an event loop. The moc include after it is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_APPLESS_MAIN(TestHttpWire)
#include "tst_httpwire.moc"

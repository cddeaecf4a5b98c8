// Checks on the wire, with a bare socket, that the scripted server produces the faults the
// HTTP tests rely on.
#include "RawClient.h"
#include "ScriptedServer.h"
#include "TestBytes.h"

#include <QElapsedTimer>
#include <QTest>

#include <mutex>

namespace {

// Sends no Connection header, so under HTTP/1.1 the connection stays open unless the reply ends
// it.
QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

} // namespace

// Lets these types be columns in the test tables, for addColumn and QFETCH.
Q_DECLARE_METATYPE(ScriptedReply)
Q_DECLARE_METATYPE(RawClient::End)

class TestScriptedServer final : public QObject {
    Q_OBJECT

private slots:
    // A function ending in _data fills the table for its namesake, which then runs once per row.
    // Each test that needs a server creates its own, so queues, records and connection numbers
    // start afresh.
    void rawRequestIsRecordedExactly();
    void targetForms_data();
    void targetForms();
    void proxyRequestReachesHandler();
    void replyOnTheWire_data();
    void replyOnTheWire();
    void cutEndsWithFinAfterExactBytes_data();
    void cutEndsWithFinAfterExactBytes();
    void resetIsSeenAsReset_data();
    void resetIsSeenAsReset();
    void stallDelaysTheReply_data();
    void stallDelaysTheReply();
    void silentConnectionDoesNotBlockOthers();
    void fileRange_data();
    void fileRange();
    void fileRangeFromSourceOnTheWire();
    void keepAliveCarriesSeveralRequests();
    void queueThenDefault404();
    void stopReturnsPromptly_data();
    void stopReturnsPromptly();
};

void TestScriptedServer::rawRequestIsRecordedExactly()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::ok("x"));

    // Each line tests one point of the recording: an escaped query, a port in Host, a lower-case
    // name, padding around a value, and a length that announces a body.
    const QByteArray head = "GET /video/a.flv?id=7&b=%20 HTTP/1.1\r\n"
                            "Host: vs1.example:8080\r\n"
                            "range: bytes=5-\r\n"
                            "X-Spaced:   padded value  \r\n"
                            "Content-Length: 4\r\n"
                            "\r\n";
    RawClient client(server.port());
    QVERIFY(client.isConnected());
    // Head and body leave in one write, so the server has to split them at the blank line and take
    // 4 bytes by Content-Length.
    QVERIFY(client.send(head + "BODY"));
    // Reading the reply first makes sure the server has handled the request before its record is
    // examined.
    QVERIFY(client.readResponse().endsWith("\r\n\r\nx"));

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const RecordedRequest &r = requests.first();
    // The raw record ends with the blank line and does not include the body.
    QCOMPARE(r.raw, head);
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/video/a.flv?id=7&b=%20"));
    QCOMPARE(r.version, QByteArray("HTTP/1.1"));
    QCOMPARE(r.headers.size(), 4);
    QCOMPARE(r.headers.at(1).first, QByteArray("range")); // name kept as sent
    // Lookup ignores case although the stored name keeps its spelling.
    QCOMPARE(r.header("RANGE"), QByteArray("bytes=5-"));
    // Spaces are stripped at both ends of the value, while r.raw above still has them.
    QCOMPARE(r.header("x-spaced"), QByteArray("padded value"));
    QVERIFY(!r.hasHeader("Cookie"));
    QCOMPARE(r.body, QByteArray("BODY"));
    // The path keeps its query and %20 undecoded. The host, by contrast, loses its port.
    QCOMPARE(r.path(), QByteArray("/video/a.flv?id=7&b=%20"));
    QCOMPARE(r.host(), QByteArray("vs1.example"));
    QCOMPARE(r.connectionIndex, 0);
}

void TestScriptedServer::targetForms_data()
{
    // An empty hostHeader means that no Host header is added to the request at all.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("hostHeader");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host");

    QTest::newRow("origin") << QByteArray("/a/b?c=d") << QByteArray("site.example") << QByteArray("/a/b?c=d")
                            << QByteArray("site.example");
    QTest::newRow("origin, Host with port")
        << QByteArray("/") << QByteArray("site.example:81") << QByteArray("/") << QByteArray("site.example");
    // The host in an absolute target wins over the Host header.
    QTest::newRow("absolute") << QByteArray("http://vs3.example/x/y.flv?k=1") << QByteArray("ignored")
                              << QByteArray("/x/y.flv?k=1") << QByteArray("vs3.example");
    QTest::newRow("absolute with port")
        << QByteArray("http://h.example:8080/p") << QByteArray("h.example:8080") << QByteArray("/p")
        << QByteArray("h.example");
    // With no path in the URL the result is a single slash, never an empty string.
    QTest::newRow("absolute without path")
        << QByteArray("http://h.example") << QByteArray() << QByteArray("/") << QByteArray("h.example");
    // The slash has to be inserted before the query: "?q=1" becomes "/?q=1".
    QTest::newRow("absolute, query only") << QByteArray("http://h.example?q=1") << QByteArray()
                                          << QByteArray("/?q=1") << QByteArray("h.example");
    // Brackets and port are both removed. Cutting at the first colon would break here, because the
    // address itself contains colons.
    QTest::newRow("absolute IPv6") << QByteArray("http://[::1]:3128/z") << QByteArray() << QByteArray("/z")
                                   << QByteArray("::1");
    // The target starts with a slash, so the "://" inside its query must not make it count as an
    // absolute URL.
    QTest::newRow("path with scheme-like query")
        << QByteArray("/go?to=http://x.example/") << QByteArray("site.example")
        << QByteArray("/go?to=http://x.example/") << QByteArray("site.example");
}

void TestScriptedServer::targetForms()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, hostHeader);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);

    // path() and host() work from the stored fields alone, so a record filled in by hand is enough
    // and no server is started.
    RecordedRequest r;
    r.method = "GET";
    r.target = target;
    if (!hostHeader.isEmpty())
        r.headers.append({QByteArray("host"), hostHeader});
    QCOMPARE(r.path(), path);
    QCOMPARE(r.host(), host);
}

void TestScriptedServer::proxyRequestReachesHandler()
{
    ScriptedServer server;
    QVERIFY(server.start());
    // The handler decides by host and path, as a proxy would, without parsing the absolute target
    // itself.
    server.setHandler([](const RecordedRequest &r) {
        if (r.host() == "vs1.example" && r.path() == "/v.flv")
            return ScriptedReply::ok("video");
        // Only the code is given; the server supplies the phrase "Bad Gateway" that is checked
        // below.
        return ScriptedReply::status(502);
    });

    RawClient client(server.port());
    QVERIFY(client.send("GET http://vs1.example/v.flv HTTP/1.1\r\nHost: vs1.example\r\n\r\n"));
    QVERIFY(client.readResponse().endsWith("\r\n\r\nvideo"));
    QVERIFY(client.send("GET http://other.example/v.flv HTTP/1.1\r\nHost: other.example\r\n\r\n"));
    QVERIFY(client.readResponse().startsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    // The record keeps the absolute form, even though path() yields just "/v.flv".
    QCOMPARE(server.requests().at(0).target, QByteArray("http://vs1.example/v.flv"));
}

void TestScriptedServer::replyOnTheWire_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QByteArray>("wire");
    // True when the server is expected to close after these bytes. It selects how replyOnTheWire
    // checks the end of the reply.
    QTest::addColumn<bool>("closes");

    QTest::newRow("Content-Length added")
        << ScriptedReply::ok("hello") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        << false;
    // The lower-case content-length must be recognised as the length header, otherwise a second
    // one would be added. Names keep their spelling and order.
    QTest::newRow("headers in order, given Content-Length kept")
        << ScriptedReply::status(302, {},
                                 {{"Location", "/next"}, {"content-length", "0"}, {"Set-Cookie", "a=b"}})
        << QByteArray("HTTP/1.1 302 Found\r\nLocation: /next\r\ncontent-length: 0\r\nSet-Cookie: a=b\r\n\r\n")
        << false;
    {
        // A reason set on the reply replaces the standard phrase for its code.
        ScriptedReply r = ScriptedReply::status(500, "err");
        r.reason = "Odd Reason";
        QTest::newRow("own reason") << r
                                    << QByteArray("HTTP/1.1 500 Odd Reason\r\nContent-Length: 3\r\n\r\nerr")
                                    << false;
    }
    QTest::newRow("redirect") << ScriptedReply::redirect(301, "http://b.example/")
                              << QByteArray(
                                     "HTTP/1.1 301 Moved Permanently\r\nLocation: http://b.example/\r\n"
                                     "Content-Length: 0\r\n\r\n")
                              << false;
    // The default body counts 30 bytes including its final newline.
    QTest::newRow("407") << ScriptedReply::proxyAuthRequired("Basic realm=\"r\"")
                         << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                       "Proxy-Authenticate: Basic realm=\"r\"\r\n"
                                       "Content-Length: 30\r\n\r\nproxy authentication required\n")
                         << false;
    // A 204 has no body, so it carries no Content-Length, and the connection must still be usable
    // afterwards.
    QTest::newRow("204 without length")
        << ScriptedReply::status(204) << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false;
    {
        // Chunked framing takes the place of Content-Length; the two never appear together in
        // these expectations.
        ScriptedReply r = ScriptedReply::ok("hello");
        r.chunked = true;
        QTest::newRow("chunked") << r
                                 << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "5\r\nhello\r\n0\r\n\r\n")
                                 << false;
    }
    {
        // Chunks hold at most 65536 bytes, written in hex as 10000. Of 70000 bytes that leaves
        // 4464, which is 1170 in hex.
        const QByteArray body = letterBytes(70000);
        ScriptedReply r = ScriptedReply::ok(body);
        r.chunked = true;
        QTest::newRow("chunked, two chunks")
            << r
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + body.left(65536)
                   + "\r\n1170\r\n" + body.mid(65536) + "\r\n0\r\n\r\n"
            << false;
    }
    {
        // The cut equals the body size, so all data arrives in a complete chunk. What is missing
        // is the closing "0" chunk, the only sign by which a client can tell that the body was cut
        // short.
        ScriptedReply r = ScriptedReply::ok("hello");
        r.chunked = true;
        r.cutAfterBodyBytes = 5;
        QTest::newRow("chunked, cut at the end drops the last chunk")
            << r << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n") << true;
    }
    {
        // With neither a length nor chunks, the client can find the end only by the close. The
        // server must therefore close although keepAlive was not turned off.
        ScriptedReply r = ScriptedReply::ok("until close");
        r.contentLength = false;
        QTest::newRow("no length: close delimits")
            << r << QByteArray("HTTP/1.1 200 OK\r\n\r\nuntil close") << true;
    }
    {
        // The closing reply announces itself with a Connection header, placed after the length.
        ScriptedReply r = ScriptedReply::ok("bye");
        r.keepAlive = false;
        QTest::newRow("keepAlive off")
            << r << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye")
            << true;
    }
    {
        // Raw bytes go out with nothing added, which allows sequences such as an interim 100
        // response before the final one.
        ScriptedReply r;
        r.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
        QTest::newRow("raw verbatim") << r << r.raw << false;
    }
    {
        // Turning keepAlive off closes the connection but adds no Connection header to raw bytes.
        ScriptedReply r;
        r.raw = "HTTP/1.0 200 OK\r\n\r\nraw body";
        r.keepAlive = false;
        QTest::newRow("raw, then close") << r << r.raw << true;
    }
    {
        // bodySize supplies the Content-Length and bodySource the bytes for a given offset and
        // length. The source must return the same data however the server divides the body, so it
        // cuts the block from one fixed sequence.
        ScriptedReply r;
        r.bodySize = 300000;
        r.bodySource = [](qint64 offset, qint64 len) { return letterBytes(offset + len).mid(offset); };
        QTest::newRow("lazy body") << r
                                   << "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n"
                                          + letterBytes(300000)
                                   << false;
    }
}

void TestScriptedServer::replyOnTheWire()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(QByteArray, wire);
    QFETCH(bool, closes);

    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(reply);
    RawClient client(server.port());
    QVERIFY(client.send(get("/a")));
    QByteArray got;
    if (closes) {
        // Reading up to the close also proves that nothing follows the expected bytes.
        QCOMPARE(client.readToEnd(&got), RawClient::End::Eof);
        QCOMPARE(got, wire);
    } else {
        // The connection must stay usable: a second request gets the default 404 on it.
        QVERIFY(client.readAtLeast(&got, wire.size()));
        // The exact comparison fails if surplus bytes arrived together with the reply. Any that
        // come later would spoil the start of the next response.
        QCOMPARE(got, wire);
        QVERIFY(client.send(get("/b")));
        QVERIFY(client.readResponse().startsWith("HTTP/1.1 404 Not Found\r\n"));
        // A count of 1 shows that both requests used the same connection.
        QCOMPARE(server.connectionCount(), 1);
    }
}

void TestScriptedServer::cutEndsWithFinAfterExactBytes_data()
{
    QTest::addColumn<qint64>("cut");
    QTest::addColumn<bool>("lazy");
    QTest::addColumn<bool>("chunked");

    // Even with no body bytes the complete head is sent, so the client learns the announced
    // length.
    QTest::newRow("0 bytes") << qint64(0) << false << false;
    QTest::newRow("1 byte") << qint64(1) << false << false;
    QTest::newRow("400000 of 1000000") << qint64(400000) << false << false;
    QTest::newRow("400000 of 1000000, lazy body") << qint64(400000) << true << false;
    // The cut counts body bytes only, not the chunk size lines and line ends around them.
    QTest::newRow("400000 of 1000000, chunked") << qint64(400000) << false << true;
}

void TestScriptedServer::cutEndsWithFinAfterExactBytes()
{
    QFETCH(qint64, cut);
    QFETCH(bool, lazy);
    QFETCH(bool, chunked);

    const QByteArray body = letterBytes(1000000);
    ScriptedReply reply;
    if (lazy) {
        reply.bodySize = body.size();
        // The lambda holds its own QByteArray, which shares the data, so the source does not
        // depend on the local variable.
        reply.bodySource = [body](qint64 offset, qint64 len) { return body.mid(offset, len); };
    } else {
        reply.body = body;
    }
    reply.chunked = chunked;
    reply.cutAfterBodyBytes = cut;

    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(reply);
    RawClient client(server.port());
    QVERIFY(client.send(get("/big")));
    QByteArray got;
    // The end must be an orderly close; resets are covered by a separate test.
    QCOMPARE(client.readToEnd(&got), RawClient::End::Eof);
    const qsizetype headEnd = got.indexOf("\r\n\r\n") + 4;
    // If the blank line is missing, indexOf gives -1 and headEnd is 3. A value of 4 would mean an
    // empty head. Both are rejected.
    QVERIFY(headEnd > 4);
    QByteArray payload = got.mid(headEnd);
    if (chunked) {
        QVERIFY(got.left(headEnd).contains("Transfer-Encoding: chunked\r\n"));
        QByteArray decoded;
        qsizetype pos = 0;
        while (pos < payload.size()) {
            const qsizetype eol = payload.indexOf("\r\n", pos);
            QVERIFY(eol > pos);
            bool ok = false;
            // Chunk sizes are hexadecimal: "10000" means 65536.
            const qint64 size = payload.mid(pos, eol - pos).toLongLong(&ok, 16);
            // A size of 0 would be the closing chunk, which must not appear in a body that was
            // cut.
            QVERIFY(ok && size > 0);
            decoded += payload.mid(eol + 2, size);
            // Skips the line end after the size, the data and the line end after the data. For
            // "10000" at position 0, eol is 5, the data starts at 7 and the next chunk at 7 +
            // 65536 + 2 = 65545.
            pos = eol + 2 + size + 2;
        }
        payload = decoded;
    } else {
        // The head still promises the full size, and that is how a client can notice the
        // shortfall.
        QVERIFY(got.left(headEnd).contains("Content-Length: 1000000\r\n"));
    }
    QCOMPARE(payload.size(), cut);
    QVERIFY(payload == body.left(cut));
}

void TestScriptedServer::resetIsSeenAsReset_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<RawClient::End>("end");

    const QByteArray body = letterBytes(1000000);
    {
        // The bytes before the cut must all reach the client; the reset may not swallow any of
        // them.
        ScriptedReply r = ScriptedReply::ok(body);
        r.cutAfterBodyBytes = 400000;
        r.reset = true;
        QTest::newRow("reset after 400000 body bytes")
            << r << "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body.left(400000)
            << RawClient::End::Reset;
    }
    {
        // Here the client has the full 3 bytes it was promised, and only the way the connection
        // ends is abnormal.
        ScriptedReply r = ScriptedReply::ok("abc");
        r.reset = true;
        QTest::newRow("reset after the whole reply")
            << r << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") << RawClient::End::Reset;
    }
    // The flag chooses between a reset and an orderly close. In both rows the client receives no
    // bytes at all.
    QTest::newRow("reset instead of a reply")
        << ScriptedReply::dropConnection(true) << QByteArray() << RawClient::End::Reset;
    QTest::newRow("orderly close instead of a reply")
        << ScriptedReply::dropConnection(false) << QByteArray() << RawClient::End::Eof;
    {
        // Raw replies can end in a reset too. This one promises 10 bytes and delivers 5.
        ScriptedReply r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
        r.reset = true;
        QTest::newRow("raw, then reset") << r << r.raw << RawClient::End::Reset;
    }
}

void TestScriptedServer::resetIsSeenAsReset()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(QByteArray, expected);
    QFETCH(RawClient::End, end);

    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(reply);
    RawClient client(server.port());
    QVERIFY(client.send(get("/r")));
    QByteArray got;
    QCOMPARE(client.readToEnd(&got), end);
    // Comparing the sizes first reports two numbers on failure, which says more than the bare
    // QVERIFY on the content.
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
}

void TestScriptedServer::stallDelaysTheReply_data()
{
    QTest::addColumn<qint64>("stallAt");

    // -1 holds back even the status line, while 0 lets the head out and pauses before the first
    // body byte.
    QTest::newRow("before the status line") << qint64(-1);
    QTest::newRow("after 0 body bytes") << qint64(0);
    QTest::newRow("after 1000 body bytes") << qint64(1000);
}

void TestScriptedServer::stallDelaysTheReply()
{
    QFETCH(qint64, stallAt);
    constexpr int stallMs = 400;

    const QByteArray body = letterBytes(5000);
    ScriptedReply reply = ScriptedReply::ok(body);
    reply.stallMs = stallMs;
    reply.stallAtBodyByte = stallAt;

    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(reply);
    RawClient client(server.port());
    QElapsedTimer timer;
    // Started before the request is sent, so the measured time includes the whole stall.
    timer.start();
    QVERIFY(client.send(get("/s")));
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    QByteArray got;
    // Waits for the complete reply, so the same time limit fits each row wherever the pause falls.
    // The content check then shows that the pause loses nothing.
    QVERIFY(client.readAtLeast(&got, head.size() + body.size()));
    QVERIFY2(timer.elapsed() >= stallMs, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(got == head + body);
}

void TestScriptedServer::silentConnectionDoesNotBlockOthers()
{
    ScriptedServer server;
    QVERIFY(server.start());
    // One handler gives each connection its behaviour by path: no answer, a one-minute stall, or
    // an immediate reply.
    server.setHandler([](const RecordedRequest &r) {
        if (r.path() == "/silent") {
            ScriptedReply s;
            s.silent = true;
            return s;
        }
        ScriptedReply stalled = ScriptedReply::ok("late");
        stalled.stallMs = 60000;
        return r.path() == "/stall" ? stalled : ScriptedReply::ok("fine");
    });

    RawClient silent(server.port());
    RawClient stalled(server.port());
    QVERIFY(silent.send(get("/silent")));
    QVERIFY(stalled.send(get("/stall")));
    // Both requests must have reached the server before the third client connects, otherwise the
    // test could pass without any connection being held up.
    QVERIFY(server.waitForRequests(2));

    RawClient other(server.port());
    QVERIFY(other.send(get("/other")));
    QVERIFY(other.readResponse().endsWith("\r\n\r\nfine"));
    QCOMPARE(server.connectionCount(), 3);

    QByteArray nothing;
    // Open means neither closed nor reset: a silent reply leaves the client waiting on a live
    // connection.
    QCOMPARE(silent.readSome(&nothing, 0), RawClient::End::Open);
    QVERIFY(nothing.isEmpty());
}

void TestScriptedServer::fileRange_data()
{
    QTest::addColumn<QByteArray>("rangeHeader"); // "Name: value", empty for none
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("length");

    QTest::newRow("no range") << QByteArray() << 200 << QByteArray() << qint64(0) << qint64(1000);
    // An open end runs to the last byte: 1000 - 400 = 600 bytes.
    QTest::newRow("lower-case name, open end")
        << QByteArray("range: bytes=400-") << 206 << QByteArray("bytes 400-999/1000") << qint64(400)
        << qint64(600);
    QTest::newRow("closed range") << QByteArray("Range: bytes=100-199") << 206
                                  << QByteArray("bytes 100-199/1000") << qint64(100) << qint64(100);
    // The end is clipped to 999, the last byte, which leaves 10 bytes instead of an error.
    QTest::newRow("end past the size") << QByteArray("RANGE: bytes=990-5000") << 206
                                       << QByteArray("bytes 990-999/1000") << qint64(990) << qint64(10);
    QTest::newRow("last byte") << QByteArray("range: bytes=999-") << 206 << QByteArray("bytes 999-999/1000")
                               << qint64(999) << qint64(1);
    // A suffix counts from the end: 1000 - 10 = 990 is the first byte.
    QTest::newRow("suffix") << QByteArray("Range: bytes=-10") << 206 << QByteArray("bytes 990-999/1000")
                            << qint64(990) << qint64(10);
    QTest::newRow("from 0") << QByteArray("range: bytes=0-") << 206 << QByteArray("bytes 0-999/1000")
                            << qint64(0) << qint64(1000);
    // Offset 1000 is just past the last byte 999, so this is the smallest start that gives 416.
    // The body is then empty.
    QTest::newRow("at the end") << QByteArray("range: bytes=1000-") << 416 << QByteArray("bytes */1000")
                                << qint64(0) << qint64(0);
    QTest::newRow("past the end") << QByteArray("range: bytes=5000-6000") << 416 << QByteArray("bytes */1000")
                                  << qint64(0) << qint64(0);
    // A range that ends before it starts is treated as if no header had been sent, giving 200 and
    // the full content rather than 416.
    QTest::newRow("reversed: ignored")
        << QByteArray("Range: bytes=5-3") << 200 << QByteArray() << qint64(0) << qint64(1000);
    QTest::newRow("other unit: ignored")
        << QByteArray("Range: items=0-") << 200 << QByteArray() << qint64(0) << qint64(1000);
    // Multiple ranges would need a multipart reply, so the full content is sent instead.
    QTest::newRow("several ranges: ignored")
        << QByteArray("Range: bytes=0-1,5-6") << 200 << QByteArray() << qint64(0) << qint64(1000);
}

void TestScriptedServer::fileRange()
{
    QFETCH(QByteArray, rangeHeader);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, first);
    QFETCH(qint64, length);

    const QByteArray content = letterBytes(1000);
    ScriptedServer server;
    QVERIFY(server.start());
    // The handler keeps its own QByteArray and passes the request on, since fileRange reads the
    // Range header from it.
    server.setHandler([content](const RecordedRequest &r) {
        return ScriptedReply::fileRange(content, r, {{"Content-Type", "video/x-flv"}});
    });
    RawClient client(server.port());
    QByteArray request = "GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!rangeHeader.isEmpty())
        request += rangeHeader + "\r\n";
    QVERIFY(client.send(request + "\r\n"));
    const QByteArray response = client.readResponse();
    QVERIFY(!response.isEmpty());
    const qsizetype headEnd = response.indexOf("\r\n\r\n") + 4;
    const QByteArray head = response.left(headEnd);
    QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), head.constData());
    // An empty column demands that the header be absent, as a full 200 reply has none.
    if (contentRange.isEmpty())
        QVERIFY(!head.contains("Content-Range"));
    else
        QVERIFY2(head.contains("\r\nContent-Range: " + contentRange + "\r\n"), head.constData());
    // The extra header has to be present for each status, including 416.
    QVERIFY(head.contains("\r\nContent-Type: video/x-flv\r\n"));
    QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(length) + "\r\n"));
    // For the 416 rows first and length are both 0, so this expects an empty body.
    QVERIFY(response.mid(headEnd) == content.mid(first, length));
}

void TestScriptedServer::fileRangeFromSourceOnTheWire()
{
    // A resource far larger than anything held in memory: only the asked-for span is produced.
    constexpr qint64 total = qint64(8) << 30;
    // Starts at the total so that the first real offset always lowers it. The size, 8589934592,
    // does not fit in 32 bits, so the offsets must be 64-bit throughout.
    qint64 lowestOffset = total;
    // Guards lowestOffset, which the body source writes while the server produces the reply and
    // the test reads at the end.
    std::mutex seen;
    ScriptedServer server;
    QVERIFY(server.start());
    // Captures by reference, which requires that the variables outlive the server. They are
    // declared before it and so destroyed after it.
    server.setHandler([&](const RecordedRequest &r) {
        return ScriptedReply::fileRange(
            total,
            [&](qint64 offset, qint64 len) {
                {
                    std::lock_guard lock(seen);
                    lowestOffset = std::min(lowestOffset, offset);
                }
                QByteArray block(len, Qt::Uninitialized);
                // Each byte depends on its absolute offset, so data taken from a wrong position
                // would show in the comparison below.
                for (qint64 i = 0; i < len; ++i)
                    block[i] = char((offset + i) % 251);
                return block;
            },
            r);
    });
    RawClient client(server.port());
    QVERIFY(client.send("GET /huge HTTP/1.1\r\nHost: x\r\nRange: bytes=" + QByteArray::number(total - 100)
                        + "-\r\n\r\n"));
    const QByteArray response = client.readResponse();
    QVERIFY(response.contains("\r\nContent-Range: bytes 8589934492-8589934591/8589934592\r\n"));
    QVERIFY(response.contains("\r\nContent-Length: 100\r\n"));
    const QByteArray body = response.mid(response.indexOf("\r\n\r\n") + 4);
    QCOMPARE(body.size(), 100);
    // The cast to quint8 is needed because char may be signed and the values go up to 250.
    for (qint64 i = 0; i < 100; ++i)
        QCOMPARE(quint8(body[i]), quint8((total - 100 + i) % 251));
    std::lock_guard lock(seen);
    // No block before the requested start was ever asked for, so the server did not generate and
    // discard the first 8 GiB.
    QCOMPARE(lowestOffset, total - 100);
}

void TestScriptedServer::keepAliveCarriesSeveralRequests()
{
    ScriptedServer server;
    QVERIFY(server.start());
    // Echoing the path as the body lets each reply be matched to its request.
    server.setHandler([](const RecordedRequest &r) { return ScriptedReply::ok(r.path()); });

    {
        // The scope closes the first client before the second connects, so the later requests
        // belong to a new connection.
        RawClient client(server.port());
        QVERIFY(client.send(get("/one")));
        QVERIFY(client.readResponse().endsWith("/one"));
        QVERIFY(client.send(get("/two")));
        QVERIFY(client.readResponse().endsWith("/two"));
    }
    RawClient second(server.port());
    // Two requests in one write come back as two replies, in order.
    QVERIFY(second.send(get("/three") + get("/four")));
    // Each call must take exactly one reply and leave the rest for the next, even if both arrive
    // together.
    QVERIFY(second.readResponse().endsWith("/three"));
    QVERIFY(second.readResponse().endsWith("/four"));

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 4);
    // Connections are numbered from 0 in the order they arrive, and requests on the same
    // connection share a number.
    QCOMPARE(requests[0].connectionIndex, 0);
    QCOMPARE(requests[1].connectionIndex, 0);
    QCOMPARE(requests[2].connectionIndex, 1);
    QCOMPARE(requests[3].connectionIndex, 1);
    QCOMPARE(requests[3].path(), QByteArray("/four"));
    // The first connection still counts although it has already been closed.
    QCOMPARE(server.connectionCount(), 2);

    server.clearRequests();
    QVERIFY(server.requests().isEmpty());
}

void TestScriptedServer::queueThenDefault404()
{
    ScriptedServer server;
    QVERIFY(server.start());
    // Queued replies are used once each, in order. The third request finds the queue empty and
    // gets the default 404.
    server.enqueue(ScriptedReply::ok("first"));
    server.enqueue(ScriptedReply::status(503, "second"));
    RawClient client(server.port());
    for (const QByteArray &expected :
         {QByteArray("HTTP/1.1 200 OK"), QByteArray("HTTP/1.1 503 Service Unavailable"),
          QByteArray("HTTP/1.1 404 Not Found")}) {
        QVERIFY(client.send(get("/")));
        QVERIFY(client.readResponse().startsWith(expected + "\r\n"));
    }
}

void TestScriptedServer::stopReturnsPromptly_data()
{
    QTest::addColumn<ScriptedReply>("reply");

    // Each row leaves the server in a different kind of wait, and stop() has to be able to break
    // all of them.
    ScriptedReply silent;
    silent.silent = true;
    QTest::newRow("silent") << silent;
    ScriptedReply stalled = ScriptedReply::ok("x");
    // Ten minutes, far beyond the time limit in the test. The stall position is left at its
    // default, which is before the status line.
    stalled.stallMs = 600000;
    QTest::newRow("stalled before the status line") << stalled;
    ScriptedReply stalledBody = ScriptedReply::ok(letterBytes(100000));
    stalledBody.stallMs = 600000;
    // The head and 10 of the 100000 bytes go out first, so the wait happens in the middle of a
    // body.
    stalledBody.stallAtBodyByte = 10;
    QTest::newRow("stalled in the body") << stalledBody;
    // The client reads nothing, so the server blocks in send().
    ScriptedReply huge;
    // 2^40 bytes are too many for the socket buffers to absorb. The source makes each block on
    // demand, so the reply itself takes little memory.
    huge.bodySize = qint64(1) << 40;
    huge.bodySource = [](qint64, qint64 len) { return QByteArray(len, 'z'); };
    QTest::newRow("blocked sending") << huge;
    // An orderly close waits for the client's FIN, which this client never sends.
    ScriptedReply closing = ScriptedReply::ok("x");
    closing.keepAlive = false;
    QTest::newRow("waiting for the client to close") << closing;
}

void TestScriptedServer::stopReturnsPromptly()
{
    QFETCH(ScriptedReply, reply);

    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(reply);
    RawClient client(server.port());
    // Covers a connection on which the server is still waiting for a first request.
    RawClient idle(server.port()); // connected, never sends a request
    QVERIFY(client.send(get("/hang")));
    // Without this wait, stop() could run before the request arrives and the prepared reply would
    // never come into play.
    QVERIFY(server.waitForRequests(1));

    QElapsedTimer timer;
    timer.start();
    server.stop();
    // The server's own waits run for minutes; a stop that waited for any of them would show.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));

    QByteArray rest;
    const RawClient::End end = idle.readToEnd(&rest);
    // Either ending will do here; what matters is that the idle connection does not stay open
    // after the stop.
    QVERIFY(end == RawClient::End::Eof || end == RawClient::End::Reset);
    // The listening port must be closed as well, so a new connection fails.
    RawClient late(server.port());
    QVERIFY(!late.isConnected());
}

// Runs without a QCoreApplication, so these tests must not depend on a Qt event loop.
QTEST_APPLESS_MAIN(TestScriptedServer)
#include "tst_scriptedserver.moc"

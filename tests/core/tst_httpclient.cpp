// The HTTP client against the scripted server: what goes on the wire, what Get gives back,
// and that the GUI thread keeps working while a Get blocks it.
#include "ActOnce.h"
#include "HttpFetch.h"
#include "ScriptedServer.h"
#include "TestBytes.h"
#include "net/HttpClient.h"
#include "net/HttpWire.h"

#include <QBuffer>
#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

// Both types are columns in the tables below, and the macro has to stand at global scope, ahead of
// the unnamed namespace.
Q_DECLARE_METATYPE(GetOutcome)
Q_DECLARE_METATYPE(HttpProfile)

namespace {

// Header lines of a recorded request, without the request line; sorted, since their order
// is the client's.
QList<QByteArray> headerLines(const QByteArray &raw)
{
    // Splitting at LF leaves a CR on each line and empty pieces for the blank line that ends the
    // request. The loop removes both, and it starts at 1 to pass over the request line.
    QList<QByteArray> lines = raw.split('\n');
    QList<QByteArray> out;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            out.append(line);
    }
    // The order is by byte value, so "range: ..." in lower case sorts after "User-Agent: ...".
    // Callers have to sort their expected list in the same way.
    std::sort(out.begin(), out.end());
    return out;
}

QByteArray requestLine(const QByteArray &raw)
{
    return raw.left(raw.indexOf("\r\n"));
}

// This counts requests and not header lines: a request carrying the header twice still counts
// once.
int countWith(const QList<RecordedRequest> &requests, const QByteArray &header)
{
    return int(std::count_if(requests.begin(), requests.end(),
                             [&](const RecordedRequest &r) { return r.hasHeader(header); }));
}

void useProxy(HttpClient &client, const ScriptedServer &proxy, QString user = {}, QString password = {})
{
    client.proxyParams().ProxyServer = QStringLiteral("127.0.0.1");
    client.proxyParams().ProxyPort = proxy.port();
    client.proxyParams().ProxyUsername = user;
    client.proxyParams().ProxyPassword = password;
}

// A minimal NTLM type-2 message, enough for a client to compute its type-3 answer.
QByteArray ntlmType2()
{
    // The signature includes its final NUL, so the length of 8 is passed; without it the array
    // would end after 7 bytes.
    QByteArray m("NTLMSSP\0", 8);
    // Appends the lowest byte first, as NTLM stores its numbers: 0x00000201 becomes 01 02 00 00.
    auto le32 = [&m](quint32 v) {
        for (int i = 0; i < 4; ++i)
            m.append(char((v >> (8 * i)) & 0xff));
    };
    le32(2);                                         // message type
    // The first word holds the two 16-bit lengths, both zero, and the second the offset. The
    // offset is 48 because the whole message is 8 + 4 + 8 + 4 + 8 + 8 + 8 = 48 bytes long, so an
    // empty field points just past its end.
    le32(0), le32(48);                               // target name: empty, at the end
    le32(0x00000201);                                // unicode, NTLM
    m.append("\x01\x23\x45\x67\x89\xab\xcd\xef", 8); // server challenge
    m.append(QByteArray(8, '\0'));                   // reserved
    le32(0), le32(48);                               // target info: empty
    return m.toBase64();
}

// Gives 1 for the message that opens a negotiation and 3 for the answer to a challenge. A missing
// header, another scheme or a broken message gives 0, so handlers can call it on each request
// without checking first.
int ntlmMessageType(const QByteArray &authorization)
{
    if (!authorization.startsWith("NTLM "))
        return 0;
    const QByteArray m = QByteArray::fromBase64(authorization.mid(5).trimmed());
    // Twelve bytes cover the signature and the 32-bit type. The type is stored lowest byte first,
    // so byte 8 alone tells the small values apart.
    return m.startsWith(QByteArray("NTLMSSP\0", 8)) && m.size() >= 12 ? int(uchar(m[8])) : 0;
}

} // namespace

// Each test starts a server of its own, scripts it by a handler or by queued replies, runs one or
// more Gets and then compares three things: the outcome, the bytes written to the stream, and the
// requests the server recorded. ResponseCode is checked apart from the outcome, because it keeps
// the last status received even when a later Get fails before its own status line.
class TestHttpClient final : public QObject {
    Q_OBJECT

private slots:
    void requestProfile_data();
    void requestProfile();
    void customHeaderKeepsItsNameAndIsReplaced();
    void cookiesGoWithLaterRequests();
    void redirectChain_data();
    void redirectChain();
    void redirectRule_data();
    void redirectRule();
    void thumbnailFollowsNoRedirect();
    void statusOutcomes_data();
    void statusOutcomes();
    void bodyEndings_data();
    void bodyEndings();
    void failureBeforeStatusKeepsCode_data();
    void failureBeforeStatusKeepsCode();
    void proxyPortOutOfRange_data();
    void proxyPortOutOfRange();
    void readLimit_data();
    void readLimit();
    void readLimitIgnoresTimeInPumps_data();
    void readLimitIgnoresTimeInPumps();
    void proxyChallenges_data();
    void proxyChallenges();
    void proxySchemeChangeBetweenGets();
    void serverChallengeNeverAnswered_data();
    void serverChallengeNeverAnswered();
    void pumpsWhileWaitingOnGuiThread();
    void noPumpOnOtherThreads();
    void disconnectFromPumpDuringBody();
    void disconnectBeforeStatusLine();
    void disconnectWhileIdleGivesFreshConnection();
    void connectionIsKeptUnlessClosed();
    void workEvents_data();
    void workEvents();
    void nestedGetIsRefused();
    void failedStreamWriteFailsGet();
};

// ---------------------------------------------------------------------------------------------

void TestHttpClient::requestProfile_data()
{
    QTest::addColumn<HttpProfile>("profile");
    QTest::addColumn<bool>("viaProxy");
    QTest::addColumn<QString>("url");      // %1: the server's base address
    QTest::addColumn<QByteArray>("range"); // value of a "range" extra line, if any
    QTest::addColumn<QByteArray>("line");  // %PORT%: the server's port
    QTest::addColumn<QList<QByteArray>>("headers");

    const QByteArray accept = "Accept: text/html, */*";
    // The client asks for an uncompressed body, so that byte counts and ranges refer to the file
    // itself.
    const QByteArray identity = "Accept-Encoding: identity";
    const QByteArray ownAgent = "User-Agent: Mozilla/3.0 (compatible; TavuVideoDownloader)";
    const QByteArray indyAgent = "User-Agent: Mozilla/3.0 (compatible; Indy Library)";
    const QByteArray html = "Content-Type: text/html";
    // The scripted server does not listen on port 80, so the port belongs in the Host line. Its
    // number is known only once the server runs, hence the placeholder.
    const QByteArray localHost = "Host: 127.0.0.1:%PORT%";

    QTest::newRow("page, direct") << HttpProfile::Main << false << QStringLiteral("%1/play/v.htm?id=12&t=1")
                                  << QByteArray() << QByteArray("GET /play/v.htm?id=12&t=1 HTTP/1.1")
                                  << QList<QByteArray>{accept, identity, ownAgent, html, localHost};
    // The custom header is expected in the caller's spelling, "range" in lower case, next to the
    // standard ones.
    QTest::newRow("resumed video, direct")
        << HttpProfile::Main << false << QStringLiteral("%1/up/flv/1/2/3/a.flv")
        << QByteArray("bytes=1048576-") << QByteArray("GET /up/flv/1/2/3/a.flv HTTP/1.1")
        << QList<QByteArray>{accept, identity, ownAgent, html, localHost, "range: bytes=1048576-"};
    // Characters outside ASCII go out as percent-encoded UTF-8, and the blank as %20.
    QTest::newRow("non-ASCII path, direct")
        << HttpProfile::Main << false << QStringLiteral("%1/视频/a b.htm") << QByteArray()
        << QByteArray("GET /%E8%A7%86%E9%A2%91/a%20b.htm HTTP/1.1")
        << QList<QByteArray>{accept, identity, ownAgent, html, localHost};
    // Through a proxy the request line carries the full address instead of the path, because the
    // proxy has to learn the host from it.
    QTest::newRow("page, proxy, port 80")
        << HttpProfile::Main << true << QStringLiteral("http://www.tavu.example/play/v.htm") << QByteArray()
        << QByteArray("GET http://www.tavu.example/play/v.htm HTTP/1.1")
        << QList<QByteArray>{accept, identity, ownAgent, html, "Host: www.tavu.example"};
    // The address is normalised before it is sent: the host goes to lower case, the default port
    // is dropped, and the fragment stays with the client.
    QTest::newRow("page, proxy, port 80 written out")
        << HttpProfile::Main << true << QStringLiteral("http://WWW.Tavu.example:80/play/v.htm#top")
        << QByteArray() << QByteArray("GET http://www.tavu.example/play/v.htm HTTP/1.1")
        << QList<QByteArray>{accept, identity, ownAgent, html, "Host: www.tavu.example"};
    // A port other than 80 has to survive in both places, the request line and the Host line.
    QTest::newRow("resumed video, proxy, port 8080")
        << HttpProfile::Main << true << QStringLiteral("http://vs3.tavu.example:8080/up/a.flv?k=1")
        << QByteArray("bytes=5-") << QByteArray("GET http://vs3.tavu.example:8080/up/a.flv?k=1 HTTP/1.1")
        << QList<QByteArray>{accept,           identity, ownAgent, html, "Host: vs3.tavu.example:8080",
                             "range: bytes=5-"};
    // The thumbnail profile differs from the main one in two ways: another User-Agent, and no
    // Content-Type line.
    QTest::newRow("thumbnail, direct")
        << HttpProfile::Thumbnail << false << QStringLiteral("%1/up/thumb/1/2/3/a.jpg") << QByteArray()
        << QByteArray("GET /up/thumb/1/2/3/a.jpg HTTP/1.1")
        << QList<QByteArray>{accept, identity, indyAgent, localHost};
    QTest::newRow("thumbnail, proxy")
        << HttpProfile::Thumbnail << true << QStringLiteral("http://vs1.tavu.example/up/thumb/a.jpg")
        << QByteArray() << QByteArray("GET http://vs1.tavu.example/up/thumb/a.jpg HTTP/1.1")
        << QList<QByteArray>{accept, identity, indyAgent, "Host: vs1.tavu.example"};
}

void TestHttpClient::requestProfile()
{
    QFETCH(HttpProfile, profile);
    QFETCH(bool, viaProxy);
    QFETCH(QString, url);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, line);
    QFETCH(QList<QByteArray>, headers);

    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("fine"); });
    const QByteArray port = QByteArray::number(server.port());

    HttpClient client(profile);
    if (viaProxy) {
        useProxy(client, server);
    } else {
        // Proxy settings left behind with an empty server are never used.
        client.proxyParams().ProxyPort = 3128;
        client.proxyParams().ProxyUsername = QStringLiteral("user");
        client.proxyParams().ProxyPassword = QStringLiteral("secret");
    }
    if (!range.isEmpty())
        client.setCustomHeader("range", range);

    // The proxy rows hold complete addresses without %1, and QString::arg warns when it finds no
    // marker to replace.
    const Fetch f = fetch(client, url.contains(QLatin1String("%1")) ? url.arg(server.baseUrl()) : url);
    QCOMPARE(f.result.outcome, GetOutcome::Ok);
    QCOMPARE(f.body, QByteArray("fine"));

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray raw = requests.first().raw;
    // The request ends with the blank line after its headers, so no body follows the GET.
    QVERIFY(raw.endsWith("\r\n\r\n"));
    // Equal counts mean that each LF has its CR; a bare LF would raise only the first number.
    QCOMPARE(raw.count('\n'), raw.count("\r\n"));
    QCOMPARE(requestLine(raw), line);
    QList<QByteArray> expected;
    for (const QByteArray &h : headers)
        expected.append(QByteArray(h).replace("%PORT%", port));
    // This has to be the same byte order that headerLines uses, and it is applied after the port
    // is filled in.
    std::sort(expected.begin(), expected.end());
    QCOMPARE(headerLines(raw), expected);
}

void TestHttpClient::customHeaderKeepsItsNameAndIsReplaced()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });

    HttpClient client;
    // The two calls differ only in the case of the name. They must end up as one header that keeps
    // the first spelling and takes the second value.
    client.setCustomHeader("range", "bytes=100-");
    client.setCustomHeader("Range", "bytes=2000-");
    QCOMPARE(client.customHeaders().size(), 1);
    QVERIFY(fetch(client, server.baseUrl() + "/a").result.ok());
    client.clearCustomHeaders();
    QVERIFY(fetch(client, server.baseUrl() + "/b").result.ok());

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[0].raw.contains("\r\nrange: bytes=2000-\r\n"));
    // "ange:" matches both spellings, so a count of 1 rules out a second line "Range:".
    QCOMPARE(requests[0].raw.count("ange:"), 1);
    QVERIFY(!requests[1].hasHeader("range"));
}

void TestHttpClient::cookiesGoWithLaterRequests()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &r) {
        // One cookie is valid for the whole site and the other only below /elsewhere, a path this
        // test does not ask for, so the second must not turn up in a request.
        if (r.path() == "/play.htm")
            return ScriptedReply::ok(
                "page", {{"Set-Cookie", "sid=abc; Path=/"}, {"Set-Cookie", "only=1; Path=/elsewhere"}});
        if (r.path() == "/hop") {
            ScriptedReply reply = ScriptedReply::redirect(302, "/video.flv");
            reply.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("hop=2; Path=/")));
            return reply;
        }
        return ScriptedReply::ok("video");
    });

    HttpClient client;
    QVERIFY(fetch(client, server.baseUrl() + "/play.htm").result.ok());
    QVERIFY(fetch(client, server.baseUrl() + "/hop").result.ok());
    // The store is the client's own: another client starts empty.
    HttpClient other;
    QVERIFY(fetch(other, server.baseUrl() + "/video.flv").result.ok());

    const QList<RecordedRequest> requests = server.requests();
    // In order these are /play.htm, /hop, the /video.flv it redirects to, and /video.flv again
    // from the other client.
    QCOMPARE(requests.size(), 4);
    QVERIFY(!requests[0].hasHeader("Cookie"));
    // Comparing the whole value also shows that the cookie for /elsewhere was held back.
    QCOMPARE(requests[1].header("Cookie"), QByteArray("sid=abc"));
    // A cookie set by a redirect goes with the request it leads to.
    const QByteArray afterHop = requests[2].header("Cookie");
    // The order of cookies within the header is left open, so each is looked for on its own.
    QVERIFY2(afterHop.contains("sid=abc") && afterHop.contains("hop=2"), afterHop);
    QVERIFY(!afterHop.contains("only=1"));
    QVERIFY(!requests[3].hasHeader("Cookie"));
}

void TestHttpClient::redirectChain_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("reachesEnd");
    QTest::addColumn<int>("code");

    // Fourteen redirects and the final answer make 15 requests, which is the most a Get sends
    // here.
    QTest::newRow("14 redirects are followed") << 14 << true << 200;
    // The 15th answer is a redirect again and is not followed. The Get still ends with Ok, so only
    // the code 307 shows a caller that the target was not reached.
    QTest::newRow("15th redirect ends the Get") << 15 << false << 307;
    QTest::newRow("longer chain stops at the 15th") << 40 << false << 307;
}

void TestHttpClient::redirectChain()
{
    QFETCH(int, hops);
    QFETCH(bool, reachesEnd);
    QFETCH(int, code);

    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([hops](const RecordedRequest &r) {
        // Removes "/r/" and reads the number of the hop, so "/r/3" gives 3 and leads on to "/r/4".
        const int n = r.path().mid(3).toInt(); // "/r/N"
        if (n < hops)
            return ScriptedReply::redirect(307, "/r/" + QByteArray::number(n + 1));
        return ScriptedReply::ok("final body");
    });

    HttpClient client;
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    // The stream already holds data and stands at its end. The Get has to add to it without
    // rewinding or truncating, which is what resuming a partly loaded file relies on.
    buffer.write("PREFIX");
    const GetResult result = client.Get(server.baseUrl() + "/r/0", buffer);
    QCOMPARE(result.outcome, GetOutcome::Ok);
    QCOMPARE(client.ResponseCode(), code);
    QCOMPARE(buffer.data(), reachesEnd ? QByteArray("PREFIXfinal body") : QByteArray("PREFIX"));
    // This holds in each row: 14 redirects plus the final answer, or 15 redirects when the chain
    // is longer.
    QCOMPARE(server.requests().size(), 15);
}

void TestHttpClient::redirectRule_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("nextPath"); // empty: not followed
    QTest::addColumn<GetOutcome>("outcome");
    QTest::addColumn<QByteArray>("body");

    // The relative address is resolved against /a/d/e: the directory is /a/d/, ".." leads to /a/,
    // and the rest gives /a/b/c.flv. The query is part of what is compared.
    QTest::newRow("301 relative") << 301 << QByteArray("../b/c.flv?x=1") << QByteArray("/a/b/c.flv?x=1")
                                  << GetOutcome::Ok << QByteArray("target");
    QTest::newRow("302 absolute path")
        << 302 << QByteArray("/top") << QByteArray("/top") << GetOutcome::Ok << QByteArray("target");
    QTest::newRow("303 full address")
        << 303 << QByteArray("%1/full") << QByteArray("/full") << GetOutcome::Ok << QByteArray("target");
    // A Location header is followed on a plain 200 as well, and the body of that first answer is
    // not written. The next row shows that 201 is treated differently.
    QTest::newRow("200 with Location")
        << 200 << QByteArray("/moved") << QByteArray("/moved") << GetOutcome::Ok << QByteArray("target");
    QTest::newRow("201 with Location is an answer")
        << 201 << QByteArray("/created") << QByteArray() << GetOutcome::Ok << QByteArray("own body");
    QTest::newRow("304 fails") << 304 << QByteArray() << QByteArray() << GetOutcome::HttpStatus
                               << QByteArray();
    // A redirect that leaves HTTP is not followed. The Get then reports the 302 itself as a failed
    // status.
    QTest::newRow("302 to ftp fails")
        << 302 << QByteArray("ftp://127.0.0.1/x") << QByteArray() << GetOutcome::HttpStatus << QByteArray();
}

void TestHttpClient::redirectRule()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, nextPath);
    QFETCH(GetOutcome, outcome);
    QFETCH(QByteArray, body);

    ScriptedServer server;
    QVERIFY(server.start());
    // The handler captures location by reference, so the server's address has to be filled in
    // before the first request arrives.
    location.replace("%1", server.baseUrl().toLatin1());
    server.setHandler([&](const RecordedRequest &r) {
        if (r.path() == "/a/d/e") {
            HeaderList h;
            if (!location.isEmpty())
                h.append(qMakePair(QByteArray("Location"), location));
            // A 304 has no body by the rules of HTTP, so none is scripted for it.
            return ScriptedReply::status(status, status == 304 ? QByteArray() : QByteArray("own body"), h);
        }
        return ScriptedReply::ok("target");
    });

    HttpClient client;
    const Fetch f = fetch(client, server.baseUrl() + "/a/d/e");
    QCOMPARE(f.result.outcome, outcome);
    QCOMPARE(f.body, body);
    const QList<RecordedRequest> requests = server.requests();
    // An empty nextPath means the first answer is final and no second request may be seen.
    QCOMPARE(requests.size(), nextPath.isEmpty() ? 1 : 2);
    if (!nextPath.isEmpty()) {
        QCOMPARE(requests[1].path(), nextPath);
        // After a followed redirect the code is that of the target, not of the redirect.
        QCOMPARE(client.ResponseCode(), 200);
    } else {
        QCOMPARE(client.ResponseCode(), status);
    }
}

void TestHttpClient::thumbnailFollowsNoRedirect()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &r) {
        if (r.path() == "/thumb.jpg")
            return ScriptedReply::redirect(302, "/elsewhere.jpg");
        return ScriptedReply::ok("jpeg");
    });

    // The main profile would follow this 302 to /elsewhere.jpg. With the thumbnail profile it ends
    // the Get as a failed status, and no second request goes out.
    HttpClient client(HttpProfile::Thumbnail);
    const Fetch f = fetch(client, server.baseUrl() + "/thumb.jpg");
    QCOMPARE(f.result.outcome, GetOutcome::HttpStatus);
    QCOMPARE(client.ResponseCode(), 302);
    QVERIFY(f.body.isEmpty());
    QCOMPARE(server.requests().size(), 1);
}

void TestHttpClient::statusOutcomes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<GetOutcome>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("body");

    // The 100 is only an interim answer, so the client has to read on to the 200 behind it on the
    // same connection.
    QTest::newRow("100 then 200") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n"
                                                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                                  << GetOutcome::Ok << 200 << QByteArray("ok");
    // No length is given. A 204 has no body, so the Get must finish after the headers instead of
    // waiting for more.
    QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << GetOutcome::Ok << 204
                         << QByteArray();
    QTest::newRow("206") << QByteArray("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-6/7\r\n"
                                       "Content-Length: 2\r\n\r\nab")
                         << GetOutcome::Ok << 206 << QByteArray("ab");
    // Without a length or chunks, the closing of the connection marks the end of the body, and the
    // Get counts as complete.
    QTest::newRow("HTTP/1.0 without length") << QByteArray("HTTP/1.0 200 OK\r\n\r\nuntil close")
                                             << GetOutcome::Ok << 200 << QByteArray("until close");
    // The text of an error page must not reach the stream, or it would end up inside the file
    // being loaded.
    QTest::newRow("404 body not written")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")
        << GetOutcome::HttpStatus << 404 << QByteArray();
    QTest::newRow("416") << QByteArray("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")
                         << GetOutcome::HttpStatus << 416 << QByteArray();
    QTest::newRow("500 chunked body") << QByteArray("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                    "4\r\nfail\r\n0\r\n\r\n")
                                      << GetOutcome::HttpStatus << 500 << QByteArray();
    // Unlike 100, this status is taken as the answer itself, and the 200 sent behind it is not
    // looked at.
    QTest::newRow("102 is an answer of its own")
        << QByteArray("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << GetOutcome::HttpStatus << 102 << QByteArray();
}

void TestHttpClient::statusOutcomes()
{
    QFETCH(QByteArray, raw);
    QFETCH(GetOutcome, outcome);
    QFETCH(int, code);
    QFETCH(QByteArray, body);

    ScriptedServer server;
    QVERIFY(server.start());
    ScriptedReply reply;
    reply.raw = raw;
    // The row without a length depends on the server closing the connection after its reply; on a
    // kept connection that body would have no end.
    reply.keepAlive = false;
    server.enqueue(reply);

    HttpClient client;
    const Fetch f = fetch(client, server.baseUrl() + "/x");
    QCOMPARE(f.result.outcome, outcome);
    QCOMPARE(client.ResponseCode(), code);
    QCOMPARE(f.body, body);
}

void TestHttpClient::bodyEndings_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<qint64>("cutAt");
    QTest::addColumn<GetOutcome>("outcome");

    // An orderly close before the announced length still gives Ok. A caller who needs the whole
    // file has to compare the number of bytes written with the announced size.
    QTest::newRow("Content-Length cut short, orderly close")
        << false << false << qint64(400000) << GetOutcome::Ok;
    QTest::newRow("Content-Length cut by reset") << false << true << qint64(400000) << GetOutcome::Broken;
    // A chunked body has an end mark of its own, so the same orderly close is noticed here and
    // gives Broken.
    QTest::newRow("chunked cut short, orderly close")
        << true << false << qint64(400000) << GetOutcome::Broken;
    // A cut position of -1 means that the body is sent whole.
    QTest::newRow("chunked complete") << true << false << qint64(-1) << GetOutcome::Ok;
    QTest::newRow("Content-Length complete") << false << false << qint64(-1) << GetOutcome::Ok;
}

void TestHttpClient::bodyEndings()
{
    QFETCH(bool, chunked);
    QFETCH(bool, reset);
    QFETCH(qint64, cutAt);
    QFETCH(GetOutcome, outcome);

    const QByteArray content = letterBytes(1000000);
    ScriptedServer server;
    QVERIFY(server.start());
    ScriptedReply reply = ScriptedReply::ok(content);
    reply.chunked = chunked;
    // The two ways of marking the end of a body exclude each other, so a chunked reply is sent
    // without Content-Length.
    reply.contentLength = !chunked;
    reply.cutAfterBodyBytes = cutAt;
    reply.reset = reset;
    server.enqueue(reply);

    HttpClient client;
    const Fetch f = fetch(client, server.baseUrl() + "/v.flv");
    QCOMPARE(f.result.outcome, outcome);
    QCOMPARE(client.ResponseCode(), 200);
    if (cutAt < 0) {
        QCOMPARE(f.body, content);
    } else if (reset) {
        // A reset may discard bytes still in flight; whatever arrived is a true prefix.
        QVERIFY(f.body.size() <= cutAt);
        QCOMPARE(f.body, content.left(f.body.size()));
    } else {
        // After an orderly close every byte sent before the cut must have been written, so the
        // size is compared exactly here.
        QCOMPARE(f.body.size(), cutAt);
        QCOMPARE(f.body, content.left(cutAt));
    }
}

void TestHttpClient::failureBeforeStatusKeepsCode_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<GetOutcome>("outcome");

    QTest::newRow("refused") << QStringLiteral("refused") << GetOutcome::ConnectFailed;
    QTest::newRow("closed without answer") << QStringLiteral("close") << GetOutcome::Broken;
    QTest::newRow("reset without answer") << QStringLiteral("reset") << GetOutcome::Broken;
    // The server takes the request and sends nothing, so the 300 ms read limit set in the test is
    // what ends this Get.
    QTest::newRow("read limit before status line") << QStringLiteral("silent") << GetOutcome::Timeout;
}

void TestHttpClient::failureBeforeStatusKeepsCode()
{
    QFETCH(QString, kind);
    QFETCH(GetOutcome, outcome);

    auto server = std::make_unique<ScriptedServer>();
    QVERIFY(server->start());
    // The address is copied because the "refused" row destroys the server before the later Gets
    // use it.
    const QString base = server->baseUrl();
    // The first request succeeds with 206, a code that differs from both the initial -1 and the
    // usual 200, so an unchanged code can be recognised afterwards.
    server->setHandler([kind](const RecordedRequest &r) {
        if (r.path() == "/first")
            return ScriptedReply::status(206, "part");
        if (kind == QLatin1String("silent")) {
            ScriptedReply silent;
            silent.silent = true;
            return silent;
        }
        return ScriptedReply::dropConnection(kind == QLatin1String("reset"));
    });

    HttpClient client;
    client.setReadTimeout(300);
    // -1 stands for "no status line received yet".
    QCOMPARE(client.ResponseCode(), -1);
    QVERIFY(fetch(client, base + "/first").result.ok());
    QCOMPARE(client.ResponseCode(), 206);
    // Destroying the server closes its port and the connection kept from the first Get, so the
    // next one has to connect anew and is refused.
    if (kind == QLatin1String("refused"))
        server.reset();

    const Fetch f = fetch(client, base + "/second");
    QCOMPARE(f.result.outcome, outcome);
    QVERIFY(f.body.isEmpty());
    // The failed Get received no status line, so the code of the Get before it remains. Callers
    // have to look at the outcome first.
    QCOMPARE(client.ResponseCode(), 206);

    // A client that never received a status line still has none.
    HttpClient fresh;
    fresh.setReadTimeout(300);
    QCOMPARE(fetch(fresh, base + "/third").result.outcome, outcome);
    QCOMPARE(fresh.ResponseCode(), -1);
}

void TestHttpClient::proxyPortOutOfRange_data()
{
    QTest::addColumn<int>("portOffset"); // added to the proxy's real port
    QTest::addColumn<bool>("absolute");  // the port is this value, not an offset

    // 0, -1 and 70000 lie outside the range of usable ports, 1 to 65535, and are set as they
    // stand.
    QTest::newRow("0") << 0 << true;
    QTest::newRow("-1") << -1 << true;
    QTest::newRow("70000") << 70000 << true;
    // Cut to 16 bits this port would reach the proxy.
    QTest::newRow("port + 65536") << 65536 << false;
}

void TestHttpClient::proxyPortOutOfRange()
{
    QFETCH(int, portOffset);
    QFETCH(bool, absolute);

    ScriptedServer proxy;
    QVERIFY(proxy.start());
    proxy.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });

    HttpClient client;
    client.proxyParams().ProxyServer = QStringLiteral("127.0.0.1");
    // With a real port of 40000, for example, the sum is 105536, and its low 16 bits are 40000
    // again. Only a range check on the full number can refuse it.
    client.proxyParams().ProxyPort = absolute ? portOffset : proxy.port() + portOffset;
    const Fetch f = fetch(client, QStringLiteral("http://www.tavu.example/play.htm"));
    QCOMPARE(f.result.outcome, GetOutcome::ConnectFailed);
    QCOMPARE(client.ResponseCode(), -1);
    // The port has to be refused before connecting, so the server must not even see a connection.
    QCOMPARE(proxy.connectionCount(), 0);

    // With no proxy server the port is not looked at.
    client.proxyParams().ProxyServer.clear();
    // ProxyPort still holds the bad value here, so success shows that an empty server name
    // switches off the whole proxy setting.
    QVERIFY(fetch(client, proxy.baseUrl() + "/direct").result.ok());
}

void TestHttpClient::readLimit_data()
{
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<qint64>("stallAt"); // -1: before the status line
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<GetOutcome>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<qint64>("written");

    // The second answer stalls before its status line, so the code is still the 200 of the Get
    // before it, and nothing is written.
    QTest::newRow("before status line")
        << 300 << qint64(-1) << 4000 << GetOutcome::Timeout << 200 << qint64(0);
    // The status line and 1000 bytes have arrived before the stall. They are kept, although the
    // Get ends in a timeout.
    QTest::newRow("in the body") << 300 << qint64(1000) << 4000 << GetOutcome::Timeout << 206 << qint64(1000);
    // A limit of 0 switches the limit off, so the Get outlasts the stall and receives all 5000
    // bytes.
    QTest::newRow("no limit waits") << 0 << qint64(1000) << 800 << GetOutcome::Ok << 206 << qint64(5000);
    QTest::newRow("limit longer than the stall")
        << 3000 << qint64(1000) << 300 << GetOutcome::Ok << 206 << qint64(5000);
}

void TestHttpClient::readLimit()
{
    QFETCH(int, limitMs);
    QFETCH(qint64, stallAt);
    QFETCH(int, stallMs);
    QFETCH(GetOutcome, outcome);
    QFETCH(int, code);
    QFETCH(qint64, written);

    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::ok("page"));
    // The status 206 differs from the 200 of the first reply, which lets the code column show
    // which answer was last seen.
    ScriptedReply slow = ScriptedReply::status(206, letterBytes(5000));
    slow.stallAtBodyByte = stallAt;
    slow.stallMs = stallMs;
    server.enqueue(slow);

    HttpClient client;
    QVERIFY(fetch(client, server.baseUrl() + "/page").result.ok());
    client.setReadTimeout(limitMs);
    const Fetch f = fetch(client, server.baseUrl() + "/video");
    QCOMPARE(f.result.outcome, outcome);
    QCOMPARE(client.ResponseCode(), code);
    QCOMPARE(f.body.size(), written);
}

void TestHttpClient::readLimitIgnoresTimeInPumps_data()
{
    QTest::addColumn<int>("stallMs");

    // The modal loop below lasts 3000 ms and the read limit is 1000 ms.
    QTest::newRow("data waiting when the dialog closes") << 1500;
    // The data comes about 300 ms after the nested loop has ended, within the limit of 1000 ms. If
    // the 3000 ms spent in the loop were counted, the Get would time out.
    QTest::newRow("data arrives after the dialog closes") << 3300;
}

void TestHttpClient::readLimitIgnoresTimeInPumps()
{
    // A modal dialog opened from the window during a transfer blocks the pump far longer
    // than the read limit; only the time spent waiting for the network counts.
    QFETCH(int, stallMs);

    ScriptedServer server;
    QVERIFY(server.start());
    ScriptedReply reply = ScriptedReply::ok(letterBytes(4000));
    // The stall comes after the first 1000 bytes, so OnWork has been called and the nested loop
    // falls into the wait for the rest.
    reply.stallAtBodyByte = 1000;
    reply.stallMs = stallMs;
    server.enqueue(reply);

    HttpClient client;
    client.setReadTimeout(1000);
    bool opened = false;
    bool closed = false;
    client.OnWork = postOnceAt(
        0,
        [&] {
            QEventLoop modal;
            QTimer::singleShot(3000, &modal, &QEventLoop::quit);
            modal.exec();
            closed = true;
        },
        &opened);
    const Fetch f = fetch(client, server.baseUrl() + "/v.flv");
    // Without this check the test could pass although the nested loop had not run.
    QVERIFY(closed);
    QCOMPARE(f.result.outcome, GetOutcome::Ok);
    QCOMPARE(f.body, letterBytes(4000));
}

void TestHttpClient::proxyChallenges_data()
{
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::addColumn<bool>("accepts");
    QTest::addColumn<GetOutcome>("outcome");
    QTest::addColumn<int>("answered");      // requests carrying Proxy-Authorization
    QTest::addColumn<QByteArray>("prefix"); // of every Proxy-Authorization sent
    QTest::addColumn<int>("total");         // requests in all: one 407, then the answered one

    // The name and password are encoded as UTF-8 before Base64. The literal is split because "c"
    // would be read as another digit of the \x escape.
    const QByteArray basic = "Basic "
                             + QByteArray("user:s\xc3\xa9"
                                          "cret")
                                   .toBase64();
    QTest::newRow("basic accepted") << QList<QByteArray>{"Basic realm=\"proxy\""} << true << GetOutcome::Ok
                                    << 1 << basic << 2;
    // One request goes out without credentials, then three with them, and the 407 of the last one
    // is the result.
    QTest::newRow("basic refused") << QList<QByteArray>{"Basic realm=\"proxy\""} << false
                                   << GetOutcome::HttpStatus << 3 << basic << 4;
    // The first challenge names a scheme the client does not support. It has to go on to the next
    // instead of giving up.
    QTest::newRow("first supported scheme")
        << QList<QByteArray>{"Negotiate", "Basic realm=\"p\""} << true << GetOutcome::Ok << 1 << basic << 2;
    // With no usable scheme the Get ends at the first 407, and the credentials are not sent at
    // all.
    QTest::newRow("no supported scheme")
        << QList<QByteArray>{"Negotiate"} << true << GetOutcome::HttpStatus << 0 << QByteArray() << 1;
    // Only the start of the header is compared, because the response value also depends on a
    // random number chosen by the client.
    QTest::newRow("digest accepted")
        << QList<QByteArray>{"Digest realm=\"proxy\", nonce=\"4f1d2c\", qop=\"auth\", algorithm=MD5"} << true
        << GetOutcome::Ok << 1 << QByteArray("Digest username=\"user\"") << 2;
    QTest::newRow("digest refused")
        << QList<QByteArray>{"Digest realm=\"proxy\", nonce=\"4f1d2c\", qop=\"auth\", algorithm=MD5"} << false
        << GetOutcome::HttpStatus << 3 << QByteArray("Digest username=\"user\"") << 4;
    // NTLM takes one round more: a plain request, the opening message, and the answer to the
    // proxy's challenge. Two of the three carry the header.
    QTest::newRow("ntlm accepted") << QList<QByteArray>{"NTLM"} << true << GetOutcome::Ok << 2
                                   << QByteArray("NTLM ") << 3;
    // The opening message counts as one of the three requests with credentials, so the total is
    // the same 4 as for the other schemes.
    QTest::newRow("ntlm refused") << QList<QByteArray>{"NTLM"} << false << GetOutcome::HttpStatus << 3
                                  << QByteArray("NTLM ") << 4;
}

void TestHttpClient::proxyChallenges()
{
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(bool, accepts);
    QFETCH(GetOutcome, outcome);
    QFETCH(int, answered);
    QFETCH(QByteArray, prefix);
    QFETCH(int, total);

    ScriptedServer proxy;
    QVERIFY(proxy.start());
    proxy.setHandler([&](const RecordedRequest &r) {
        const QByteArray auth = r.header("Proxy-Authorization");
        HeaderList challenge;
        for (const QByteArray &c : challenges)
            challenge.append(qMakePair(QByteArray("Proxy-Authenticate"), c));
        // An NTLM negotiation always gets its challenge, so that the answer to it can follow.
        if (ntlmMessageType(auth) == 1)
            return ScriptedReply::status(407, {}, {{"Proxy-Authenticate", "NTLM " + ntlmType2()}});
        // The proxy takes whatever credentials arrive. Whether they are of the right kind is
        // checked below by their prefix.
        if (accepts && !auth.isEmpty())
            return ScriptedReply::ok("through");
        // This page must not reach the stream, so the body is compared with an empty array when
        // the Get fails.
        return ScriptedReply::status(407, "<html>proxy says no</html>", challenge);
    });

    HttpClient client;
    useProxy(client, proxy, QStringLiteral("user"), QStringLiteral("sécret"));
    const Fetch f = fetch(client, QStringLiteral("http://www.tavu.example/play.htm"));
    QCOMPARE(f.result.outcome, outcome);
    QCOMPARE(client.ResponseCode(), outcome == GetOutcome::Ok ? 200 : 407);
    QCOMPARE(f.body, outcome == GetOutcome::Ok ? QByteArray("through") : QByteArray());

    const QList<RecordedRequest> requests = proxy.requests();
    QVERIFY(!requests.isEmpty());
    QVERIFY2(!requests.first().hasHeader("Proxy-Authorization"), "credentials sent unasked");
    QCOMPARE(countWith(requests, "Proxy-Authorization"), answered);
    QCOMPARE(requests.size(), total);
    for (const RecordedRequest &r : requests) {
        // The proxy's credentials belong in Proxy-Authorization; under this name they would be
        // meant for the site behind the proxy.
        QVERIFY(!r.hasHeader("Authorization"));
        if (r.hasHeader("Proxy-Authorization"))
            QVERIFY2(r.header("Proxy-Authorization").startsWith(prefix), r.header("Proxy-Authorization"));
        QCOMPARE(r.target, QByteArray("http://www.tavu.example/play.htm"));
    }
    // The next Get starts again without credentials.
    proxy.clearRequests();
    fetch(client, QStringLiteral("http://www.tavu.example/again.htm"));
    if (!proxy.requests().isEmpty() && prefix.startsWith("Basic"))
        QVERIFY(!proxy.requests().first().hasHeader("Proxy-Authorization"));
}

void TestHttpClient::proxySchemeChangeBetweenGets()
{
    // A scheme used in one Get must not stick to the next: the proxy now asks for NTLM.
    std::atomic<bool> ntlm{false};
    // The handler keeps a reference to the flag. The flag is declared before the server and so
    // outlives it, and it is atomic because the test changes it while the server is running.
    ScriptedServer proxy;
    QVERIFY(proxy.start());
    proxy.setHandler([&](const RecordedRequest &r) {
        const QByteArray auth = r.header("Proxy-Authorization");
        if (!ntlm) {
            if (auth == "Basic " + QByteArray("user:secret").toBase64())
                return ScriptedReply::ok("basic");
            return ScriptedReply::proxyAuthRequired("Basic realm=\"proxy\"");
        }
        if (ntlmMessageType(auth) == 1)
            return ScriptedReply::status(407, {}, {{"Proxy-Authenticate", "NTLM " + ntlmType2()}});
        if (ntlmMessageType(auth) == 3)
            return ScriptedReply::ok("ntlm");
        // Anything that is not an NTLM message, including Basic credentials left from the first
        // Get, is answered with a fresh challenge and would show up as an extra request.
        return ScriptedReply::proxyAuthRequired("NTLM");
    });

    HttpClient client;
    useProxy(client, proxy, QStringLiteral("user"), QStringLiteral("secret"));
    QCOMPARE(fetch(client, QStringLiteral("http://www.tavu.example/1.htm")).body, QByteArray("basic"));
    // The switch is made between two Gets, when no request is under way, and the records are
    // cleared so that the counts below cover the second Get only.
    ntlm = true;
    proxy.clearRequests();
    QCOMPARE(fetch(client, QStringLiteral("http://www.tavu.example/2.htm")).body, QByteArray("ntlm"));

    const QList<RecordedRequest> requests = proxy.requests();
    // These are the plain request, the opening message and the answer. Had the Basic header been
    // carried over, the first of them would not be plain.
    QCOMPARE(requests.size(), 3);
    QVERIFY(!requests[0].hasHeader("Proxy-Authorization"));
    QCOMPARE(ntlmMessageType(requests[1].header("Proxy-Authorization")), 1);
    QCOMPARE(ntlmMessageType(requests[2].header("Proxy-Authorization")), 3);
    // NTLM authenticates a connection: both of its messages travel on one.
    QCOMPARE(requests[2].connectionIndex, requests[1].connectionIndex);
}

void TestHttpClient::serverChallengeNeverAnswered_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("credentialsInUrl");

    QTest::newRow("401") << 401 << false;
    QTest::newRow("401, user info in the address") << 401 << true;
    // A 407 makes sense only from a proxy, and none is set here, so it has to end the Get like any
    // other error status.
    QTest::newRow("407 without a proxy") << 407 << false;
}

void TestHttpClient::serverChallengeNeverAnswered()
{
    QFETCH(int, status);
    QFETCH(bool, credentialsInUrl);

    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([status](const RecordedRequest &) {
        // Both kinds of challenge are sent in each row, so neither header may lead to an answer,
        // whichever status comes with it.
        return ScriptedReply::status(
            status, "denied",
            {{"WWW-Authenticate", "Basic realm=\"site\""}, {"Proxy-Authenticate", "Basic realm=\"site\""}});
    });

    HttpClient client;
    // Credentials are set but no proxy server is, so they must stay unused.
    client.proxyParams().ProxyUsername = QStringLiteral("user");
    client.proxyParams().ProxyPassword = QStringLiteral("secret");
    QString url = server.baseUrl() + "/page.htm";
    // A user name and password written into the address must not be turned into an Authorization
    // header either.
    if (credentialsInUrl)
        url.replace(QLatin1String("http://"), QLatin1String("http://who:pw@"));
    const Fetch f = fetch(client, url);
    QCOMPARE(f.result.outcome, GetOutcome::HttpStatus);
    QCOMPARE(client.ResponseCode(), status);
    QVERIFY(f.body.isEmpty());
    const QList<RecordedRequest> requests = server.requests();
    // A second request would mean that the client had tried to answer the challenge.
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().hasHeader("Authorization"));
    QVERIFY(!requests.first().hasHeader("Proxy-Authorization"));
}

void TestHttpClient::pumpsWhileWaitingOnGuiThread()
{
    ScriptedServer server;
    QVERIFY(server.start());
    ScriptedReply slow = ScriptedReply::ok("late");
    // The reply is held back for 1500 ms, long enough for the 50 ms timer and for the call queued
    // after 200 ms to fall inside the Get.
    slow.stallMs = 1500;
    server.enqueue(slow);

    bool inGet = false;
    int ticksDuringGet = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (inGet)
            ++ticksDuringGet;
    });
    timer.start(50);

    std::atomic<bool> queuedRan{false};
    bool queuedDuringGet = false;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The call is queued for the thread that owns the application object, so it runs only when
        // that thread handles events, which it can do here only from within the Get.
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                queuedDuringGet = inGet;
                queuedRan = true;
            },
            Qt::QueuedConnection);
    });

    HttpClient client;
    inGet = true;
    const Fetch f = fetch(client, server.baseUrl() + "/page");
    inGet = false;
    // The thread uses locals of this test by reference, and destroying a std::thread that was not
    // joined ends the program.
    other.join();
    timer.stop();

    QCOMPARE(f.result.outcome, GetOutcome::Ok);
    // About 30 ticks fit into the stall. Asking for 3 proves the point and still passes on a busy
    // machine.
    QVERIFY2(ticksDuringGet >= 3, QByteArray::number(ticksDuringGet));
    // No event loop runs between the end of the Get and this line, so the queued call must already
    // have been handled.
    QVERIFY(queuedRan);
    QVERIFY(queuedDuringGet);
}

void TestHttpClient::noPumpOnOtherThreads()
{
    ScriptedServer server;
    QVERIFY(server.start());
    ScriptedReply slow = ScriptedReply::ok("late");
    slow.stallMs = 600;
    server.enqueue(slow);

    // The start values of ticks and outcome differ from the expected ones, so a worker that
    // stopped early cannot pass.
    int ticks = -1;
    bool queuedRan = false;
    bool queuedRanDuringGet = false;
    GetOutcome outcome = GetOutcome::Broken;
    QThread *worker = QThread::create([&] {
        QObject context;
        bool inGet = false;
        int count = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++count; });
        // If the Get handled events on this thread, about 60 ticks would fit into the 600 ms
        // stall; the test expects none.
        timer.start(10);
        // The context object lives on the worker, so the call is put into the worker's own event
        // queue before the Get starts and then waits there.
        QMetaObject::invokeMethod(
            &context,
            [&] {
                queuedRanDuringGet = inGet;
                queuedRan = true;
            },
            Qt::QueuedConnection);
        HttpClient client(HttpProfile::Thumbnail);
        inGet = true;
        outcome = fetch(client, server.baseUrl() + "/thumb.jpg").result.outcome;
        inGet = false;
        // The count is taken before processEvents, which may itself fire the timer that has been
        // due for a long time.
        ticks = count;
        QCoreApplication::processEvents(); // the queued call runs now, outside the Get
    });
    worker->start();
    // The main thread blocks here without handling events, so the server has to answer without its
    // help. The results are read only after the worker has ended.
    QVERIFY(worker->wait(20000));
    delete worker;

    QCOMPARE(outcome, GetOutcome::Ok);
    QCOMPARE(ticks, 0);
    QVERIFY(queuedRan);
    QVERIFY(!queuedRanDuringGet);
}

void TestHttpClient::disconnectFromPumpDuringBody()
{
    ScriptedServer server;
    QVERIFY(server.start());
    const QByteArray content = letterBytes(100000);
    ScriptedReply reply = ScriptedReply::ok(content);
    // The server would pause for 20 seconds after 30000 bytes, so the early end can only come from
    // Disconnect.
    reply.stallAtBodyByte = 30000;
    reply.stallMs = 20000;
    server.enqueue(reply);
    server.enqueue(ScriptedReply::ok("next"));

    HttpClient client;
    bool scheduled = false;
    // Disconnect is called from inside the running Get once 30000 bytes have been reported, so the
    // client has to bear being closed by its own pump.
    client.OnWork = postOnceAt(
        30000, [&] { client.Disconnect(); }, &scheduled);
    const Fetch f = fetch(client, server.baseUrl() + "/v.flv");
    QCOMPARE(f.result.outcome, GetOutcome::Disconnected);
    // Bytes that arrived before the disconnect stay in the stream, and the status line had been
    // read, hence the 200 below.
    QCOMPARE(f.body, content.left(30000));
    QCOMPARE(client.ResponseCode(), 200);

    // The hook is removed so that the next Get on the same client runs undisturbed.
    client.OnWork = nullptr;
    QCOMPARE(fetch(client, server.baseUrl() + "/next").body, QByteArray("next"));
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    // The old connection still had an unfinished body on it and could not be used for another
    // request.
    QVERIFY(requests[1].connectionIndex != requests[0].connectionIndex);
}

void TestHttpClient::disconnectBeforeStatusLine()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::ok("page"));
    ScriptedReply silent;
    silent.silent = true;
    server.enqueue(silent);

    HttpClient client;
    QVERIFY(fetch(client, server.baseUrl() + "/page").result.ok());
    // The timer fires on this thread, which is inside the Get by then, so it depends on the Get
    // handling events while it waits.
    QTimer::singleShot(300, [&] { client.Disconnect(); });
    const Fetch f = fetch(client, server.baseUrl() + "/silent");
    QCOMPARE(f.result.outcome, GetOutcome::Disconnected);
    QVERIFY(f.body.isEmpty());
    // The second Get saw no status line, so this is still the code of /page.
    QCOMPARE(client.ResponseCode(), 200);
}

void TestHttpClient::disconnectWhileIdleGivesFreshConnection()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });

    HttpClient client;
    QVERIFY(fetch(client, server.baseUrl() + "/1").result.ok());
    // No Get is running at this point. The call drops the kept connection, which the second
    // request would otherwise have used again.
    client.Disconnect();
    QVERIFY(fetch(client, server.baseUrl() + "/2").result.ok());
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[0].connectionIndex != requests[1].connectionIndex);
}

void TestHttpClient::connectionIsKeptUnlessClosed()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &r) {
        ScriptedReply reply = ScriptedReply::ok("x");
        reply.keepAlive = r.path() != "/close";
        return reply;
    });

    HttpClient client;
    // The first three requests share a connection, /close included, since it is closed only after
    // that reply. /c then has to open a new one.
    for (const char *path : {"/a", "/b", "/close", "/c"})
        QVERIFY(fetch(client, server.baseUrl() + path).result.ok());
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests[1].connectionIndex, requests[0].connectionIndex);
    QCOMPARE(requests[2].connectionIndex, requests[0].connectionIndex);
    QVERIFY(requests[3].connectionIndex != requests[2].connectionIndex);
}

void TestHttpClient::workEvents_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("announced"); // -1: OnWorkBegin not called
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QByteArray>("contentRange");

    QTest::newRow("200 with length") << QStringLiteral("plain") << qint64(300000) << qint64(300000)
                                     << QByteArray();
    // The range starts at 100000 of 300000 bytes, so 200000 are announced: the length of this
    // answer, not of the whole file.
    QTest::newRow("206 after a redirect") << QStringLiteral("range") << qint64(200000) << qint64(200000)
                                          << QByteArray("bytes 100000-299999/300000");
    // A chunked body has no length known in advance and is announced as 0. The empty body is
    // announced as 0 too, so the number alone does not tell the two apart.
    QTest::newRow("chunked") << QStringLiteral("chunked") << qint64(0) << qint64(300000) << QByteArray();
    QTest::newRow("empty body") << QStringLiteral("empty") << qint64(0) << qint64(0) << QByteArray();
    // For an error status neither hook is called, because nothing of its body is written.
    QTest::newRow("error status") << QStringLiteral("404") << qint64(-1) << qint64(0) << QByteArray();
}

void TestHttpClient::workEvents()
{
    QFETCH(QString, kind);
    QFETCH(qint64, announced);
    QFETCH(qint64, total);
    QFETCH(QByteArray, contentRange);

    const QByteArray content = letterBytes(300000);
    ScriptedServer server;
    QVERIFY(server.start());
    // Each row starts at /hop, so the single OnWorkBegin expected below also shows that a redirect
    // is not reported.
    server.setHandler([&](const RecordedRequest &r) {
        if (r.path() == "/hop")
            return ScriptedReply::redirect(302, "/v.flv");
        if (kind == QLatin1String("range"))
            return ScriptedReply::fileRange(content, r);
        if (kind == QLatin1String("chunked")) {
            ScriptedReply reply = ScriptedReply::ok(content);
            reply.chunked = true;
            return reply;
        }
        if (kind == QLatin1String("empty"))
            return ScriptedReply::ok({});
        if (kind == QLatin1String("404"))
            return ScriptedReply::status(404, content);
        return ScriptedReply::ok(content);
    });

    HttpClient client;
    QList<qint64> begins;
    QList<int> statuses;
    QList<QByteArray> rangesSeen;
    QList<qint64> works;
    client.OnWorkBegin = [&](const ResponseStart &answer) {
        begins.append(answer.announced);
        statuses.append(answer.status);
        rangesSeen.append(HttpWire::headerValue(answer.headers, "Content-Range"));
        // This runs inside the hook and returns only from the hook. It still records a failure if
        // bytes were reported before the beginning.
        QVERIFY(works.isEmpty());
    };
    client.OnWork = [&](qint64 n) { works.append(n); };
    // The header has to go along with the request after the redirect as well, or /v.flv would be
    // answered from its first byte.
    if (kind == QLatin1String("range"))
        client.setCustomHeader("range", "bytes=100000-");

    const Fetch f = fetch(client, server.baseUrl() + "/hop");
    if (announced < 0) {
        QVERIFY(begins.isEmpty());
        QVERIFY(works.isEmpty());
        return;
    }
    QVERIFY(f.result.ok());
    QCOMPARE(begins, QList<qint64>{announced});
    QCOMPARE(statuses, QList<int>{contentRange.isEmpty() ? 200 : 206});
    QCOMPARE(f.result.status, statuses.first());
    QCOMPARE(rangesSeen, QList<QByteArray>{contentRange});
    QCOMPARE(f.body.size(), total);
    if (total == 0) {
        QVERIFY(works.isEmpty());
        return;
    }
    // A block is at most 128 * 1024 = 131072 bytes, so even the 200000 bytes of the range need at
    // least two calls.
    QVERIFY(works.size() >= 2);
    // OnWork passes the running total and not the size of the block, so the last value equals the
    // whole body.
    QCOMPARE(works.last(), total);
    for (qsizetype i = 1; i < works.size(); ++i) {
        // Each call has to report new bytes; a repeated total would fail here.
        QVERIFY(works[i] > works[i - 1]);
        QVERIFY(works[i] - works[i - 1] <= 128 * 1024); // a block is at most one read
    }
}

void TestHttpClient::nestedGetIsRefused()
{
    ScriptedServer server;
    QVERIFY(server.start());
    ScriptedReply slow = ScriptedReply::ok("outer");
    // The pause keeps the outer Get waiting, so that the timer below fires while it is still
    // running.
    slow.stallMs = 500;
    server.enqueue(slow);

    HttpClient client;
    // Starting from Ok makes sure that the Broken expected below was really returned by the inner
    // Get.
    GetOutcome nested = GetOutcome::Ok;
    bool ran = false;
    QTimer::singleShot(0, [&] {
        QBuffer inner;
        inner.open(QIODevice::WriteOnly);
        nested = client.Get(server.baseUrl() + "/inner", inner).outcome;
        ran = true;
    });
    const Fetch f = fetch(client, server.baseUrl() + "/outer");
    QVERIFY(ran);
    QCOMPARE(nested, GetOutcome::Broken);
    QCOMPARE(f.result.outcome, GetOutcome::Ok);
    QCOMPARE(f.body, QByteArray("outer"));
    // The inner Get is refused before anything is sent, and the outer one goes on and receives its
    // body as usual.
    QCOMPARE(server.requests().size(), 1);
}

void TestHttpClient::failedStreamWriteFailsGet()
{
    ScriptedServer server;
    QVERIFY(server.start());
    server.enqueue(ScriptedReply::ok(letterBytes(1000)));

    HttpClient client;
    QBuffer readOnly;
    readOnly.open(QIODevice::ReadOnly);
    // QBuffer prints this warning on the write, and the test fails if it does not come, which
    // shows that the client did try to write.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device");
    const GetResult result = client.Get(server.baseUrl() + "/v.flv", readOnly);
    QCOMPARE(result.outcome, GetOutcome::Broken);
    // The status line had arrived before the write failed, so the code is 200 although the Get is
    // Broken.
    QCOMPARE(client.ResponseCode(), 200);
}

// This creates a QCoreApplication without any window system. The tests need it for qApp, the
// timers and the queued calls on the main thread.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"

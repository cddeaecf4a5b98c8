// The real nginx and tinyproxy helpers: they start, serve what the HTTP tests need (ranges,
// keep-alive, proxy authentication) and go away again.
#include "RawClient.h"
#include "RealPeers.h"
#include "TestBytes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One request on a fresh connection that the peer closes after answering.
QByteArray fetchOnce(quint16 port, const QByteArray &target, const QByteArray &extraHeaders = {})
{
    // Returns the whole response only when the peer ends with an orderly close. A failed connect,
    // a failed send or any other ending gives an empty array, so a partial answer is not handed to
    // the caller. extraHeaders must be complete lines, each ending in CRLF, because Connection:
    // close is pasted right after them.
    RawClient client(port);
    if (!client.isConnected())
        return {};
    if (!client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders
                     + "Connection: close\r\n\r\n"))
        return {};
    QByteArray response;
    return client.readToEnd(&response) == RawClient::End::Eof ? response : QByteArray();
}

} // namespace

class TestRealPeers final : public QObject {
    Q_OBJECT

private slots:
    // Runs before the test functions. A skip or failure here keeps the others from running, so
    // they can rely on v.flv being in place.
    void initTestCase();
    void nginxServesRangesWithKeepAlive();
    void tinyproxyAsksForCredentials();
    void tinyproxyWithoutAuthentication();
    void stoppedPeersReleaseTheirPorts();

private:
    // Directory handed to each nginx instance; m_file holds the same bytes as v.flv in it, for
    // comparing bodies.
    QTemporaryDir m_root;
    QByteArray m_file;
};

void TestRealPeers::initTestCase()
{
    if (!NginxInstance::available())
        QSKIP("nginx is not installed (/usr/sbin/nginx); install nginx-light to run these tests");
    QVERIFY(m_root.isValid());
    // The size is part of the expectations below: the last byte is 199999, and Content-Range
    // totals say 200000.
    m_file = strideBytes(200000, 13, 977);
    QFile f(m_root.filePath(QStringLiteral("v.flv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file is closed, and so flushed, when f goes out of scope here, before any test starts
    // nginx.
    QCOMPARE(f.write(m_file), m_file.size());
}

void TestRealPeers::nginxServesRangesWithKeepAlive()
{
    NginxInstance nginx(m_root.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    QVERIFY(nginx.isRunning());
    // The base URL has no trailing slash, so callers append paths that begin with one.
    QCOMPARE(nginx.baseUrl(), QStringLiteral("http://127.0.0.1:%1").arg(nginx.port()));

    // Everything below travels on one connection.
    RawClient client(nginx.port());
    QVERIFY(client.send("GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    QByteArray r = client.readResponse();
    QCOMPARE(RawClient::statusCode(r), 200);
    QCOMPARE(RawClient::headerValue(r, "Content-Type"), QByteArray("video/x-flv"));
    QVERIFY(RawClient::body(r) == m_file);

    // The lower-case name checks that the server matches header names without regard to case.
    // 150000 to the end leaves 50000 bytes.
    QVERIFY(client.send("GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nrange: bytes=150000-\r\n\r\n"));
    r = client.readResponse();
    QCOMPARE(RawClient::statusCode(r), 206);
    QCOMPARE(RawClient::headerValue(r, "Content-Range"), QByteArray("bytes 150000-199999/200000"));
    QVERIFY(RawClient::body(r) == m_file.mid(150000));

    // The error must not end the connection, since the next request uses it too.
    QVERIFY(client.send("GET /missing.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    QCOMPARE(RawClient::statusCode(client.readResponse()), 404);

    // Offset 200000 is one past the last byte, so the range cannot be satisfied and only the total
    // size is reported.
    QVERIFY(client.send("GET /v.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=200000-\r\n\r\n"));
    r = client.readResponse();
    QCOMPARE(RawClient::statusCode(r), 416);
    QCOMPARE(RawClient::headerValue(r, "Content-Range"), QByteArray("bytes */200000"));
}

void TestRealPeers::tinyproxyAsksForCredentials()
{
    if (!TinyproxyInstance::available())
        QSKIP("tinyproxy is not installed (/usr/bin/tinyproxy); install tinyproxy to run this test");
    NginxInstance nginx(m_root.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    TinyproxyInstance proxy("tavu", "s3cret");
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));

    // A proxy needs the absolute URL in the request line, not just the path.
    const QByteArray target = nginx.baseUrl().toLatin1() + "/v.flv";

    QByteArray r = fetchOnce(proxy.port(), target);
    QCOMPARE(RawClient::statusCode(r), 407);
    QVERIFY2(RawClient::headerValue(r, "Proxy-Authenticate").startsWith("Basic "), r.constData());

    // Basic credentials are the Base64 form of user:password. The closing CRLF lets fetchOnce
    // append further header lines.
    const QByteArray credentials = "Proxy-Authorization: Basic " + QByteArray("tavu:s3cret").toBase64()
                                   + "\r\n";
    r = fetchOnce(proxy.port(), target, credentials);
    QCOMPARE(RawClient::statusCode(r), 200);
    QVERIFY(RawClient::body(r) == m_file);

    // The proxy has to pass both the range and the 206 through: bytes 199000 to 199999 are the
    // last 1000.
    r = fetchOnce(proxy.port(), target, credentials + "range: bytes=199000-\r\n");
    QCOMPARE(RawClient::statusCode(r), 206);
    QCOMPARE(RawClient::headerValue(r, "Content-Range"), QByteArray("bytes 199000-199999/200000"));
    QVERIFY(RawClient::body(r) == m_file.mid(199000));

    // Wrong credentials are refused (this tinyproxy says 401 rather than 407).
    r = fetchOnce(proxy.port(), target,
                  "Proxy-Authorization: Basic " + QByteArray("tavu:wrong").toBase64() + "\r\n");
    const int refused = RawClient::statusCode(r);
    QVERIFY2(refused == 401 || refused == 407, r.constData());
    // A refusal must not carry the start of the file along with its error status.
    QVERIFY(!RawClient::body(r).contains(m_file.left(1000)));
    QVERIFY(proxy.isRunning());
}

void TestRealPeers::tinyproxyWithoutAuthentication()
{
    if (!TinyproxyInstance::available())
        QSKIP("tinyproxy is not installed (/usr/bin/tinyproxy); install tinyproxy to run this test");
    NginxInstance nginx(m_root.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    TinyproxyInstance proxy;
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));

    const QByteArray r = fetchOnce(proxy.port(), nginx.baseUrl().toLatin1() + "/v.flv");
    QCOMPARE(RawClient::statusCode(r), 200);
    QVERIFY(RawClient::body(r) == m_file);
}

void TestRealPeers::stoppedPeersReleaseTheirPorts()
{
    // Kept outside the block because the ports are tried again after the instances are gone.
    quint16 nginxPort = 0;
    quint16 proxyPort = 0;
    {
        NginxInstance nginx(m_root.path());
        QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
        nginxPort = nginx.port();
        // Without tinyproxy only this part is left out; the nginx check still runs.
        if (TinyproxyInstance::available()) {
            TinyproxyInstance proxy;
            QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
            proxyPort = proxy.port();
            // An explicit stop while the object is alive, whereas nginx below is stopped by its
            // destructor.
            proxy.stop();
            QVERIFY(!proxy.isRunning());
            QVERIFY(!RawClient(proxyPort).isConnected());
        }
    } // the destructor stops nginx
    QVERIFY(!RawClient(nginxPort).isConnected());
}

// Gives the tests a QCoreApplication without needing a display.
QTEST_GUILESS_MAIN(TestRealPeers)
#include "tst_realpeers.moc"

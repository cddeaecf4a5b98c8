// The HTTP client against real peers: nginx as the video server (ranges, 206, 416,
// keep-alive), tinyproxy asking for Basic credentials between the client and nginx, and
// squid asking for Digest ones.
#include "RealPeers.h"
#include "TestBytes.h"
#include "net/HttpClient.h"
#include "net/HttpWire.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(GetOutcome)

namespace {

// What one Get leaves behind, copied out so that a test can still compare it after the next
// request on the same client. begins gets one entry per OnWorkBegin call, so an empty list proves
// that the callback never ran; contentRange keeps the last call's value.
struct Fetch {
    GetResult result;
    QByteArray body;
    QList<qint64> begins;
    QByteArray contentRange;
};

// Runs one Get into a fresh memory buffer. The client belongs to the caller, so custom headers,
// credentials and kept connections carry over from one call to the next.
Fetch fetch(HttpClient &client, const QString &url)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    Fetch f;
    client.OnWorkBegin = [&](const ResponseStart &answer) {
        f.begins.append(answer.announced);
        f.contentRange = HttpWire::headerValue(answer.headers, "Content-Range");
    };
    f.result = client.Get(url, buffer);
    // The lambda refers to f, a local: left in place, it would write into a dead object on the
    // next Get.
    client.OnWorkBegin = nullptr;
    f.body = buffer.data();
    return f;
}

} // namespace

class TestHttpPeers final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void nginxRangesAndKeepAlive();
    void tinyproxyWithBasicAuth_data();
    void tinyproxyWithBasicAuth();
    void squidDigestOneChallengePerRequest();

private:
    QTemporaryDir m_root;
    // The bytes of v.flv, kept in memory as the reference for each body comparison.
    QByteArray m_file;
};

void TestHttpPeers::initTestCase()
{
    // A skip here skips the whole class, which is why the tests below check only for their own
    // proxy.
    if (!NginxInstance::available())
        QSKIP("nginx is not installed (/usr/sbin/nginx); install nginx-light to run these tests");
    QVERIFY(m_root.isValid());
    // The ranges below are worked out from this length: the last valid offset is 299999.
    m_file = strideBytes(300000, 13, 977);
    // QFile closes and flushes when it goes out of scope, so the file is complete on disk before a
    // server reads it.
    QFile f(m_root.filePath(QStringLiteral("v.flv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(m_file), m_file.size());
}

void TestHttpPeers::nginxRangesAndKeepAlive()
{
    // $connection numbers nginx's connections, so equal values mean one kept connection.
    NginxInstance nginx(m_root.path(), "add_header X-Connection $connection always;");
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    const QString url = nginx.baseUrl() + "/v.flv";

    HttpClient client;
    Fetch whole = fetch(client, url);
    QVERIFY2(whole.result.ok(), qPrintable(whole.result.error));
    QCOMPARE(client.ResponseCode(), 200);
    // One call with the full length: the callback runs once per accepted answer, not once per
    // block.
    QCOMPARE(whole.begins, QList<qint64>{300000});
    QVERIFY(whole.body == m_file);
    const QByteArray connection = client.responseHeader("X-Connection");
    QVERIFY(!connection.isEmpty());

    // The header stays set until it is replaced or cleared. From 100000 to the end are 300000 -
    // 100000 = 200000 bytes, and that remainder is what OnWorkBegin announces, not the file size.
    client.setCustomHeader("range", "bytes=100000-");
    Fetch rest = fetch(client, url);
    QVERIFY2(rest.result.ok(), qPrintable(rest.result.error));
    QCOMPARE(client.ResponseCode(), 206);
    QCOMPARE(rest.begins, QList<qint64>{200000});
    QCOMPARE(rest.contentRange, QByteArray("bytes 100000-299999/300000"));
    QVERIFY(rest.body == m_file.mid(100000));
    QCOMPARE(client.responseHeader("X-Connection"), connection);

    // The first offset past the end: what a client asks for when it resumes a file it already has
    // in full.
    client.setCustomHeader("range", "bytes=300000-");
    Fetch past = fetch(client, url);
    QCOMPARE(past.result.outcome, GetOutcome::HttpStatus);
    QCOMPARE(client.ResponseCode(), 416);
    // The server's error page must not reach the output, or a resumed download would get HTML
    // appended to it.
    QVERIFY(past.body.isEmpty());
    QVERIFY(past.begins.isEmpty());
    // A refusal must leave the connection usable: the next request still counts on it.
    QCOMPARE(client.responseHeader("X-Connection"), connection);

    // Without this the 404 request would still carry the range of the previous step.
    client.clearCustomHeaders();
    Fetch missing = fetch(client, nginx.baseUrl() + "/missing.flv");
    QCOMPARE(missing.result.outcome, GetOutcome::HttpStatus);
    QCOMPARE(client.ResponseCode(), 404);
    QVERIFY(missing.body.isEmpty());
}

void TestHttpPeers::tinyproxyWithBasicAuth_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("passes");

    QTest::newRow("stored credentials") << QStringLiteral("tavu") << QStringLiteral("s3cret") << true;
    QTest::newRow("wrong password") << QStringLiteral("tavu") << QStringLiteral("wrong") << false;
    // Null strings leave the client with nothing to answer the challenge with.
    QTest::newRow("no credentials stored") << QString() << QString() << false;
}

void TestHttpPeers::tinyproxyWithBasicAuth()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, passes);

    if (!TinyproxyInstance::available())
        QSKIP("tinyproxy is not installed (/usr/bin/tinyproxy); install tinyproxy to run this test");
    NginxInstance nginx(m_root.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    // The proxy accepts this one pair; the row decides what the client offers.
    TinyproxyInstance proxy("tavu", "s3cret");
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));

    HttpClient client;
    client.proxyParams().ProxyServer = QStringLiteral("127.0.0.1");
    client.proxyParams().ProxyPort = proxy.port();
    client.proxyParams().ProxyUsername = user;
    client.proxyParams().ProxyPassword = password;
    const QString url = nginx.baseUrl() + "/v.flv";

    Fetch whole = fetch(client, url);
    if (!passes) {
        QCOMPARE(whole.result.outcome, GetOutcome::HttpStatus);
        // This tinyproxy answers wrong credentials with 401, which is never answered.
        QVERIFY2(client.ResponseCode() == 407 || client.ResponseCode() == 401,
                 QByteArray::number(client.ResponseCode()));
        QVERIFY(whole.body.isEmpty());
        // Rules out that the refusal was only a proxy that had died.
        QVERIFY(proxy.isRunning());
        return;
    }
    QVERIFY2(whole.result.ok(), qPrintable(whole.result.error));
    QCOMPARE(client.ResponseCode(), 200);
    QVERIFY(whole.body == m_file);

    // The last 1000 bytes, 299000 to 299999: the range header has to pass through the proxy to
    // nginx, with the credentials still accepted on a second request.
    client.setCustomHeader("range", "bytes=299000-");
    Fetch rest = fetch(client, url);
    QVERIFY2(rest.result.ok(), qPrintable(rest.result.error));
    QCOMPARE(client.ResponseCode(), 206);
    QCOMPARE(rest.contentRange, QByteArray("bytes 299000-299999/300000"));
    QVERIFY(rest.body == m_file.mid(299000));
}

void TestHttpPeers::squidDigestOneChallengePerRequest()
{
    // Each request is asked once (407 with a Digest nonce) and the next request answers it:
    // no request goes out twice without credentials.
    if (!SquidInstance::available())
        QSKIP("squid is not installed (/usr/sbin/squid); install squid to run this test");
    NginxInstance nginx(m_root.path());
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));
    SquidInstance proxy(SquidInstance::Auth::Digest, "tavu", "s3cret");
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));

    HttpClient client;
    client.proxyParams().ProxyServer = QStringLiteral("127.0.0.1");
    client.proxyParams().ProxyPort = proxy.port();
    client.proxyParams().ProxyUsername = QStringLiteral("tavu");
    client.proxyParams().ProxyPassword = QStringLiteral("s3cret");
    const QString url = nginx.baseUrl() + "/v.flv";

    const Fetch whole = fetch(client, url);
    // A failed login is hard to explain from the client's error alone, so the proxy's log is added
    // to the message.
    QVERIFY2(whole.result.ok(), qPrintable(whole.result.error + QLatin1Char('\n') + proxy.log()));
    QVERIFY(whole.body == m_file);
    // A second request on the same client, so that the log shows whether it was challenged afresh.
    client.setCustomHeader("range", "bytes=200000-");
    const Fetch rest = fetch(client, url);
    QVERIFY2(rest.result.ok(), qPrintable(rest.result.error));
    QCOMPARE(client.ResponseCode(), 206);
    QVERIFY(rest.body == m_file.mid(200000));

    proxy.stop(); // writes out the access log
    QStringList codes;
    for (const QString &line : proxy.accessLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // simplified() folds the padding between columns into single blanks, so the result stays
        // at index 3. For "TCP_DENIED/407" the part after the slash, "407", is kept; shorter lines
        // are passed over.
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        // "NONE_NONE/000" is the start-up check's bare connection, not a request.
        if (fields.size() > 3 && !fields.at(3).endsWith(QLatin1String("/000")))
            codes << fields.at(3).section(QLatin1Char('/'), 1);
    }
    // The order counts as well as the number: a 407 before each success, and no further 407 from a
    // repeated bare request.
    QCOMPARE(codes, QStringList({QStringLiteral("407"), QStringLiteral("200"), QStringLiteral("407"),
                                 QStringLiteral("206")}));
}

QTEST_GUILESS_MAIN(TestHttpPeers)
#include "tst_httppeers.moc"

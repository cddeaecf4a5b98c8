// The HTTP client over TLS against real peers: nginx serving https with certificates of a
// test authority made for this run (trusted through SSL_CERT_FILE in this process only), and
// tinyproxy and squid tunnelling CONNECT after asking for credentials.
#include "ActOnce.h"
#include "HttpFetch.h"
#include "RealPeers.h"
#include "TestBytes.h"
#include "TestCertificates.h"
#include "net/HttpClient.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

Q_DECLARE_METATYPE(GetOutcome)

namespace {

// Squid has two entries because its authentication scheme is chosen when the instance is
// constructed.
enum class ProxyKind { Tinyproxy, SquidBasic, SquidDigest };

} // namespace

// Lets ProxyKind be used as a test data column. The macro has to stand outside any namespace, so
// the unnamed one is closed first.
Q_DECLARE_METATYPE(ProxyKind)

class TestTlsPeers final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cutAndResume();
    void refusedCertificates_data();
    void refusedCertificates();
    void redirectsBetweenSchemes_data();
    void redirectsBetweenSchemes();
    void tunnelThroughProxies_data();
    void tunnelThroughProxies();

private:
    // nginx on m_root with a certificate of authority for names; null (and a failure) if it
    // does not start.
    std::unique_ptr<NginxInstance> startTlsNginx(const TestAuthority &authority, const QStringList &names,
                                                 int validFrom = -1, int validTo = 30,
                                                 const QByteArray &extra = {});

    // The folder every server in these tests serves from. Certificates and keys go into m_keys
    // instead, so they are not among the served files.
    QTemporaryDir m_root;
    QTemporaryDir m_keys;
    TestAuthority m_authority;
    // The bytes of v.flv, kept in memory as the expected body of the downloads.
    QByteArray m_file;
    // Counts the certificates written, to give each one its own file names.
    int m_identities = 0;
};

void TestTlsPeers::initTestCase()
{
    // A skip in initTestCase skips all the tests of the class, so none of them has to check for
    // nginx again.
    if (!NginxInstance::available())
        QSKIP("nginx is not installed (/usr/sbin/nginx); install nginx-light to run these tests");
    QVERIFY(m_root.isValid() && m_keys.isValid());
    QVERIFY(m_authority.isValid());
    const QString trust = m_keys.filePath(QStringLiteral("authority.pem"));
    QVERIFY(m_authority.writeCertificate(trust));
    // Set before any test opens a TLS connection, so that the authority is already trusted when
    // the first server certificate is checked.
    qputenv("SSL_CERT_FILE", trust.toLocal8Bit());

    // With a step of 17 alone the bytes would repeat every 256, and a piece misplaced by 256 bytes
    // would go unnoticed. The extra shift every 613 bytes makes such an error visible.
    m_file = strideBytes(600000, 17, 613);
    QFile f(m_root.filePath(QStringLiteral("v.flv")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file object closes when this function returns, which flushes its buffer to disk before
    // any server is asked for the file.
    QCOMPARE(f.write(m_file), m_file.size());
}

std::unique_ptr<NginxInstance> TestTlsPeers::startTlsNginx(const TestAuthority &authority,
                                                           const QStringList &names, int validFrom,
                                                           int validTo, const QByteArray &extra)
{
    // Both limits are relative to the present, negative meaning the past: the default -1 to 30 is
    // valid now, while -400 to -10 has run out.
    const TlsIdentity identity = authority.issue(names, validFrom, validTo);
    // A new number for each call (server1, server2 and so on) keeps the files of a running server
    // intact when a test starts a second one.
    const QString stem = m_keys.filePath(QStringLiteral("server%1").arg(++m_identities));
    if (!identity.write(stem + QStringLiteral(".pem"), stem + QStringLiteral(".key"))) {
        // QVERIFY expands to a plain return and cannot be used in a function that returns a value.
        // qFail only records the failure, so the null result is what tells the caller to stop.
        QTest::qFail("cannot write the server certificate", __FILE__, __LINE__);
        return nullptr;
    }
    auto nginx = std::make_unique<NginxInstance>(m_root.path(), extra);
    // The certificate has to be set before start(), since the server is launched with it.
    nginx->setTls(stem + QStringLiteral(".pem"), stem + QStringLiteral(".key"));
    if (!nginx->start()) {
        QTest::qFail(qPrintable(nginx->errorString()), __FILE__, __LINE__);
        return nullptr;
    }
    return nginx;
}

void TestTlsPeers::cutAndResume()
{
    // At 2 MiB per second the 600000 bytes take about 0.3 seconds, which leaves time for the cut
    // to land inside the body.
    const auto nginx = startTlsNginx(m_authority, {QStringLiteral("127.0.0.1")}, -1, 30, "limit_rate 2m;");
    QVERIFY(nginx);
    const QString url = nginx->baseUrl() + QStringLiteral("/v.flv");

    // The TLS connection is cut from our side in the middle of the body, as the close box
    // does; the resumed request asks for the rest with the "range" line.
    QBuffer file;
    // One buffer serves both requests: the second one appends to what the first left, and the sum
    // is compared at the end.
    file.open(QIODevice::ReadWrite);
    HttpClient client;
    bool cut = false;
    // The disconnect is posted and runs from the event loop, so the client is not taken apart
    // inside its own OnWork callback.
    client.OnWork = postOnceAt(
        100000, [&] { client.Disconnect(); }, &cut);
    const GetResult first = client.Get(url, file);
    QVERIFY(cut);
    // Either outcome is accepted for a cut transfer; the size check below is what proves that the
    // body is incomplete.
    QVERIFY2(first.outcome == GetOutcome::Disconnected || first.outcome == GetOutcome::Ok,
             qPrintable(first.error));
    QCOMPARE(client.ResponseCode(), 200);
    QVERIFY(file.size() >= 100000 && file.size() < m_file.size());

    client.OnWork = nullptr;
    const qint64 offset = file.size();
    // The size held is also the index of the first missing byte: with 120000 bytes stored, 0 to
    // 119999 are there and the request asks for "bytes=120000-".
    client.setCustomHeader("range", "bytes=" + QByteArray::number(offset) + '-');
    const GetResult rest = client.Get(url, file);
    QVERIFY2(rest.ok(), qPrintable(rest.error));
    // A 200 here would mean the whole file was sent again and added after the first part; only 206
    // makes appending correct.
    QCOMPARE(client.ResponseCode(), 206);
    QCOMPARE(client.responseHeader("Content-Range"),
             "bytes " + QByteArray::number(offset) + "-599999/600000");
    QVERIFY(file.data() == m_file);
}

void TestTlsPeers::refusedCertificates_data()
{
    QTest::addColumn<bool>("stranger"); // issued by an authority nobody trusts
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("validFrom");
    QTest::addColumn<int>("validTo");

    // Each row spoils one property and leaves the others good, so a refusal has a single possible
    // cause.
    QTest::newRow("untrusted authority") << true << QStringLiteral("127.0.0.1") << -1 << 30;
    QTest::newRow("wrong host name") << false << QStringLiteral("www.tavu.example") << -1 << 30;
    QTest::newRow("expired") << false << QStringLiteral("127.0.0.1") << -400 << -10;
}

void TestTlsPeers::refusedCertificates()
{
    QFETCH(bool, stranger);
    QFETCH(QString, name);
    QFETCH(int, validFrom);
    QFETCH(int, validTo);

    const TestAuthority other(QStringLiteral("Nobody Trusts Me"));
    // The conditional yields a reference to one of the two authorities, without copying it.
    const auto nginx = startTlsNginx(stranger ? other : m_authority, {name}, validFrom, validTo);
    QVERIFY(nginx);
    HttpClient client;
    const Fetch f = fetch(client, nginx->baseUrl() + QStringLiteral("/v.flv"));
    QCOMPARE(f.result.outcome, GetOutcome::ConnectFailed);
    QVERIFY(f.body.isEmpty());
    // -1 means that no HTTP response was read: the handshake failed before any request was
    // answered.
    QCOMPARE(client.ResponseCode(), -1);
    // Rules out that the connection failed merely because the server had died.
    QVERIFY(nginx->isRunning());
    // The same server with a good certificate is reached by the same client.
    const auto good = startTlsNginx(m_authority, {QStringLiteral("127.0.0.1")});
    QVERIFY(good);
    // Reusing the client shows that a refused certificate leaves nothing behind that would block a
    // later connection.
    QVERIFY(fetch(client, good->baseUrl() + QStringLiteral("/v.flv")).body == m_file);
}

void TestTlsPeers::redirectsBetweenSchemes_data()
{
    QTest::addColumn<bool>("fromTls");
    QTest::newRow("http to https") << false;
    QTest::newRow("https to http") << true;
}

void TestTlsPeers::redirectsBetweenSchemes()
{
    QFETCH(bool, fromTls);

    // Each server sends /go?to=<address> on to that address.
    const QByteArray go = "location = /go { return 302 $arg_to; }";
    // Without setTls this server speaks plain http. It serves the same folder as the TLS one, so
    // v.flv is the same file on both.
    NginxInstance plain(m_root.path(), go);
    QVERIFY2(plain.start(), qPrintable(plain.errorString()));
    const auto secure = startTlsNginx(m_authority, {QStringLiteral("127.0.0.1")}, -1, 30, go);
    QVERIFY(secure);
    const QString from = fromTls ? secure->baseUrl() : plain.baseUrl();
    const QString to = (fromTls ? plain.baseUrl() : secure->baseUrl()) + QStringLiteral("/v.flv");

    HttpClient client;
    // The address goes into the query as it is: nginx hands $arg_to on undecoded, and the address
    // contains no "&" that would end the argument early.
    const Fetch f = fetch(client, from + QStringLiteral("/go?to=") + to);
    QVERIFY2(f.result.ok(), qPrintable(f.result.error));
    // The code belongs to the last response, so 200 instead of 302 shows that the redirect was
    // followed.
    QCOMPARE(client.ResponseCode(), 200);
    QVERIFY(f.body == m_file);
}

void TestTlsPeers::tunnelThroughProxies_data()
{
    QTest::addColumn<ProxyKind>("kind");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("passes");

    // The proxies are always set up with "s3cret", so the password column alone decides whether a
    // row passes.
    QTest::newRow("tinyproxy, Basic") << ProxyKind::Tinyproxy << QStringLiteral("s3cret") << true;
    QTest::newRow("tinyproxy, Basic, wrong password")
        << ProxyKind::Tinyproxy << QStringLiteral("wrong") << false;
    QTest::newRow("squid, Basic") << ProxyKind::SquidBasic << QStringLiteral("s3cret") << true;
    QTest::newRow("squid, Basic, wrong password")
        << ProxyKind::SquidBasic << QStringLiteral("wrong") << false;
    QTest::newRow("squid, Digest") << ProxyKind::SquidDigest << QStringLiteral("s3cret") << true;
    QTest::newRow("squid, Digest, wrong password")
        << ProxyKind::SquidDigest << QStringLiteral("wrong") << false;
}

void TestTlsPeers::tunnelThroughProxies()
{
    QFETCH(ProxyKind, kind);
    QFETCH(QString, password);
    QFETCH(bool, passes);

    // Started before the proxy, because tinyproxy needs the server's port in its configuration.
    const auto nginx = startTlsNginx(m_authority, {QStringLiteral("127.0.0.1")});
    QVERIFY(nginx);
    quint16 proxyPort = 0;
    // Exactly one of the two is set, depending on kind; choosing the log below relies on that.
    std::unique_ptr<TinyproxyInstance> tinyproxy;
    std::unique_ptr<SquidInstance> squid;
    if (kind == ProxyKind::Tinyproxy) {
        if (!TinyproxyInstance::available())
            QSKIP("tinyproxy is not installed (/usr/bin/tinyproxy)");
        tinyproxy = std::make_unique<TinyproxyInstance>("tavu", "s3cret");
        // Tinyproxy limits CONNECT to the ports it is told about, so this one has to be added
        // before start() or the tunnel would be refused.
        tinyproxy->allowConnectPort(nginx->port());
        QVERIFY2(tinyproxy->start(), qPrintable(tinyproxy->errorString()));
        proxyPort = tinyproxy->port();
    } else {
        if (!SquidInstance::available())
            QSKIP("squid is not installed (/usr/sbin/squid); install squid to run this test");
        squid = std::make_unique<SquidInstance>(kind == ProxyKind::SquidBasic ? SquidInstance::Auth::Basic
                                                                              : SquidInstance::Auth::Digest,
                                                "tavu", "s3cret");
        QVERIFY2(squid->start(), qPrintable(squid->errorString()));
        proxyPort = squid->port();
    }

    HttpClient client;
    client.proxyParams().ProxyServer = QStringLiteral("127.0.0.1");
    client.proxyParams().ProxyPort = proxyPort;
    client.proxyParams().ProxyUsername = QStringLiteral("tavu");
    client.proxyParams().ProxyPassword = password;
    const QString url = nginx->baseUrl() + QStringLiteral("/v.flv");

    const Fetch whole = fetch(client, url);
    if (!passes) {
        // The refusal comes as an HTTP answer from the proxy, so it is reported as a status and
        // not as a failed connection.
        QCOMPARE(whole.result.outcome, GetOutcome::HttpStatus);
        // This tinyproxy answers wrong credentials with 401, which is never answered.
        QVERIFY2(client.ResponseCode() == 407
                     || (kind == ProxyKind::Tinyproxy && client.ResponseCode() == 401),
                 QByteArray::number(client.ResponseCode()));
        // The proxy's own error page must not be delivered as if it were the requested file.
        QVERIFY(whole.body.isEmpty());
        return;
    }
    QVERIFY2(whole.result.ok(),
             qPrintable(whole.result.error + QLatin1Char('\n') + (squid ? squid->log() : tinyproxy->log())));
    QCOMPARE(client.ResponseCode(), 200);
    QVERIFY(whole.body == m_file);

    // Asks for the last 600000 - 599000 = 1000 bytes through the same client, so a request after
    // the first authenticated one is covered too.
    client.setCustomHeader("range", "bytes=599000-");
    const Fetch rest = fetch(client, url);
    QVERIFY2(rest.result.ok(), qPrintable(rest.result.error));
    QCOMPARE(client.ResponseCode(), 206);
    QVERIFY(rest.body == m_file.mid(599000));
}

QTEST_GUILESS_MAIN(TestTlsPeers)
#include "tst_tlspeers.moc"

// The HTTP client over TLS against the scripted server, directly and through a CONNECT
// tunnel: certificate checks, what goes inside and outside the tunnel, proxy challenges on
// the CONNECT, redirects between http and https, Secure cookies, and interruptions.
#include "ActOnce.h"
#include "HttpFetch.h"
#include "ScriptedServer.h"
#include "TestBytes.h"
#include "TestCertificates.h"
#include "net/HttpClient.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Both types are used as data columns below, and QTest can store a column only if its type is
// known to the meta-type system.
Q_DECLARE_METATYPE(GetOutcome)
Q_DECLARE_METATYPE(HttpProfile)

namespace {

// A name under the reserved .example domain, which is not meant to resolve. Tests that use it go
// through a proxy, so the client never has to look it up itself.
const QString kSiteHost = QStringLiteral("www.tavu.example");

// Header lines without the request line, sorted (their order is the client's).
QList<QByteArray> headerLines(const QByteArray &raw)
{
    QList<QByteArray> out;
    const QList<QByteArray> lines = raw.split('\n');
    // Index 0 is the request line. Splitting at '\n' leaves a '\r' on each line, which trimmed()
    // takes off; the blank line that ends the headers then becomes empty and is dropped.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (!line.isEmpty())
            out.append(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

QByteArray requestLine(const QByteArray &raw)
{
    return raw.left(raw.indexOf("\r\n"));
}

// Points the client at a scripted server on the loopback address. In the tunnel tests that one
// server plays both parts: it answers the CONNECT as the proxy and then the request inside as the
// site. Without the last two arguments no credentials are stored.
void useProxy(HttpClient &client, const ScriptedServer &proxy, QString user = {}, QString password = {})
{
    client.proxyParams().ProxyServer = QStringLiteral("127.0.0.1");
    client.proxyParams().ProxyPort = proxy.port();
    client.proxyParams().ProxyUsername = user;
    client.proxyParams().ProxyPassword = password;
}

// Splits a server's record by role: true keeps the CONNECTs, false keeps what was asked inside a
// tunnel or without one. The order of arrival is kept, so indexes into the result follow the order
// of the requests.
QList<RecordedRequest> only(const QList<RecordedRequest> &requests, bool connects)
{
    QList<RecordedRequest> out;
    for (const RecordedRequest &r : requests) {
        if ((r.method == "CONNECT") == connects)
            out.append(r);
    }
    return out;
}

// A minimal NTLM type-2 message, enough for a client to compute its type-3 answer.
QByteArray ntlmType2()
{
    // The length is given because the signature ends in a zero byte, which a plain C string would
    // lose.
    QByteArray m("NTLMSSP\0", 8);
    // NTLM numbers are little-endian: 2 becomes the bytes 02 00 00 00.
    auto le32 = [&m](quint32 v) {
        for (int i = 0; i < 4; ++i)
            m.append(char((v >> (8 * i)) & 0xff));
    };
    le32(2);
    // An empty field: no length, and an offset of 48, the end of the message. The total is 8
    // signature + 4 type + 8 this field + 4 flags + 8 challenge + 8 reserved + 8 for the second
    // empty field = 48, so both offsets stay within bounds.
    le32(0), le32(48);
    le32(0x00000201);
    m.append("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    m.append(QByteArray(8, '\0'));
    le32(0), le32(48);
    return m.toBase64();
}

// Returns the type of the NTLM message in an authorization header, or 0 if the header is missing,
// uses another scheme or is too short to hold a type. The handler in tunnelChallenges uses it to
// tell the opening message from the final answer.
int ntlmMessageType(const QByteArray &authorization)
{
    if (!authorization.startsWith("NTLM "))
        return 0;
    const QByteArray m = QByteArray::fromBase64(authorization.mid(5).trimmed());
    // The type is a little-endian number at offset 8, so its low byte is enough for small values
    // such as 1 and 3. The size is checked before that byte is read.
    return m.startsWith(QByteArray("NTLMSSP\0", 8)) && m.size() >= 12 ? int(uchar(m[8])) : 0;
}

// Sets SSL_CERT_FILE for one test and puts the old value back.
class TrustFile final {
public:
    // A null path removes the variable, which is not the same as naming a file that does not
    // exist; certificateChecks needs both cases.
    explicit TrustFile(const QString &path)
        : m_old(qgetenv("SSL_CERT_FILE")), m_had(qEnvironmentVariableIsSet("SSL_CERT_FILE"))
    {
        if (path.isNull())
            qunsetenv("SSL_CERT_FILE");
        else
            qputenv("SSL_CERT_FILE", path.toLocal8Bit());
    }
    // A failed QCOMPARE or QVERIFY returns from the test function, so the value is put back here
    // and not at the end of the test. Otherwise one failure would spoil the trust of the tests
    // after it.
    ~TrustFile()
    {
        if (m_had)
            qputenv("SSL_CERT_FILE", m_old);
        else
            qunsetenv("SSL_CERT_FILE");
    }

private:
    QByteArray m_old;
    // qgetenv gives an empty array both for an unset and for an empty variable, so this flag keeps
    // the two apart.
    bool m_had;
};

} // namespace

class TestHttpsClient final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void certificateChecks_data();
    void certificateChecks();
    void requestInsideTheTunnel_data();
    void requestInsideTheTunnel();
    void tunnelChallenges_data();
    void tunnelChallenges();
    void tunnelRefused();
    void redirectsBetweenSchemes_data();
    void redirectsBetweenSchemes();
    void secureCookieStaysOffPlainHttp();
    void interruptionsAndResume_data();
    void interruptionsAndResume();
    void bodyEndWithoutCloseNotify_data();
    void bodyEndWithoutCloseNotify();

private:
    QTemporaryDir m_dir;
    // Signs the server certificates that the tests issue. Only its own certificate is written to
    // m_trustPath, so a server certificate is accepted through its issuer and not by being listed
    // itself.
    TestAuthority m_authority;
    QString m_trustPath;
};

// Has to run before any Get: without the variable set here, certificates from the test authority
// would be refused as in the system store rows.
void TestHttpsClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_authority.isValid());
    m_trustPath = m_dir.filePath(QStringLiteral("authority.pem"));
    QVERIFY(m_authority.writeCertificate(m_trustPath));
    // Every test trusts the test authority through the environment only.
    qputenv("SSL_CERT_FILE", m_trustPath.toLocal8Bit());
}

void TestHttpsClient::certificateChecks_data()
{
    QTest::addColumn<bool>("viaProxy");
    QTest::addColumn<QString>("serverName"); // the name the certificate is issued for
    QTest::addColumn<int>("validFrom");      // days from now
    QTest::addColumn<int>("validTo");
    QTest::addColumn<bool>("otherAuthority"); // issued by an authority nobody trusts
    QTest::addColumn<int>("trust");           // 0: SSL_CERT_FILE names the test authority,
                                              // 1: unset (the system store), 2: a missing file
    QTest::addColumn<bool>("accepted");

    // The seven cases run once directly and once through a tunnel, 14 rows in all, because the
    // client must be equally strict on both ways.
    for (const bool viaProxy : {false, true}) {
        // The name must be the one the client asks for: the loopback address when it connects
        // directly, the site's name when the proxy stands between.
        const QString host = viaProxy ? kSiteHost : QStringLiteral("127.0.0.1");
        const char *way = viaProxy ? "tunnel: " : "direct: ";
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow((QByteArray(way) + name).constData());
        };
        row("trusted") << viaProxy << host << -1 << 30 << false << 0 << true;
        row("untrusted authority") << viaProxy << host << -1 << 30 << true << 0 << false;
        row("wrong host name") << viaProxy << QStringLiteral("other.example") << -1 << 30 << false << 0
                               << false;
        // Valid from 60 days ago until yesterday; the next row starts the day after tomorrow. Each
        // differs from the trusted row in its dates alone, so nothing else can explain the
        // refusal.
        row("expired") << viaProxy << host << -60 << -1 << false << 0 << false;
        row("not yet valid") << viaProxy << host << 2 << 30 << false << 0 << false;
        row("system store does not know it") << viaProxy << host << -1 << 30 << false << 1 << false;
        row("trust file missing") << viaProxy << host << -1 << 30 << false << 2 << false;
    }
}

void TestHttpsClient::certificateChecks()
{
    QFETCH(bool, viaProxy);
    QFETCH(QString, serverName);
    QFETCH(int, validFrom);
    QFETCH(int, validTo);
    QFETCH(bool, otherAuthority);
    QFETCH(int, trust);
    QFETCH(bool, accepted);

    // Issues certificates in the same way as the test authority, but its own certificate is never
    // written to the trust file.
    TestAuthority stranger(QStringLiteral("Nobody Trusts Me"));
    const TlsIdentity identity =
        (otherAuthority ? stranger : m_authority).issue({serverName}, validFrom, validTo);
    QVERIFY(identity.isValid());
    ScriptedServer server;
    // The last argument is true where the client starts TLS at once, and false where a CONNECT in
    // clear comes first and TLS starts inside the tunnel.
    QVERIFY(server.setTls(identity.certificatePem, identity.keyPem, !viaProxy));
    QVERIFY(server.start());
    server.setHandler([](const RecordedRequest &r) {
        return r.method == "CONNECT" ? ScriptedReply::tunnel() : ScriptedReply::ok("secret video");
    });
    // Lives until the function returns, so it covers the Get below.
    const TrustFile trustFile(trust == 0   ? m_trustPath
                              : trust == 1 ? QString()
                                           : m_dir.filePath(QStringLiteral("missing.pem")));

    HttpClient client;
    if (viaProxy)
        useProxy(client, server);
    const QString url = viaProxy ? QStringLiteral("https://www.tavu.example/v.flv")
                                 : QStringLiteral("https://127.0.0.1:%1/v.flv").arg(server.port());
    const Fetch f = fetch(client, url);
    // The CONNECT itself is left out, so an entry here means that a request was really sent.
    const QList<RecordedRequest> inside = only(server.requests(), false);
    if (accepted) {
        QVERIFY2(f.result.ok(), qPrintable(f.result.error));
        QCOMPARE(f.body, QByteArray("secret video"));
        QCOMPARE(client.ResponseCode(), 200);
        QCOMPARE(inside.size(), 1);
        QVERIFY(inside.first().tls);
        return;
    }
    // Refused before any request: nothing written, no status, and no second try in clear.
    QCOMPARE(f.result.outcome, GetOutcome::ConnectFailed);
    QVERIFY(f.body.isEmpty());
    // Still -1 in the tunnel rows, where the proxy had already granted the CONNECT: the tunnel's
    // own status must not pass for the site's answer.
    QCOMPARE(client.ResponseCode(), -1);
    QVERIFY(inside.isEmpty());
    // The server was reached (a missing trust file stops libcurl before it connects).
    if (trust != 2)
        QVERIFY(server.connectionCount() >= 1);
    // None in the direct rows, one at most through the proxy: a certificate that was refused must
    // not lead to a second tunnel.
    QVERIFY(only(server.requests(), true).size() <= 1);
}

void TestHttpsClient::requestInsideTheTunnel_data()
{
    QTest::addColumn<HttpProfile>("profile");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("connectLine");
    QTest::addColumn<QByteArray>("hostInside");

    // The CONNECT line carries the port even when it is the default 443, while the Host header
    // inside leaves the default out. The second row names port 8443, which then has to appear in
    // both.
    QTest::newRow("main client") << HttpProfile::Main
                                 << QStringLiteral("https://www.tavu.example/v/play.htm?x=1")
                                 << QByteArray("CONNECT www.tavu.example:443 HTTP/1.1")
                                 << QByteArray("www.tavu.example");
    QTest::newRow("thumbnail client, port named")
        << HttpProfile::Thumbnail << QStringLiteral("https://vs7.tavu.example:8443/up/thumb/a.jpg")
        << QByteArray("CONNECT vs7.tavu.example:8443 HTTP/1.1") << QByteArray("vs7.tavu.example:8443");
}

void TestHttpsClient::requestInsideTheTunnel()
{
    QFETCH(HttpProfile, profile);
    QFETCH(QString, url);
    QFETCH(QByteArray, connectLine);
    QFETCH(QByteArray, hostInside);

    // One certificate for the hosts of both rows.
    const TlsIdentity identity = m_authority.issue({kSiteHost, QStringLiteral("vs7.tavu.example")});
    ScriptedServer proxy;
    QVERIFY(proxy.setTls(identity.certificatePem, identity.keyPem, false));
    QVERIFY(proxy.start());
    proxy.setHandler([](const RecordedRequest &r) {
        if (r.method == "CONNECT")
            return ScriptedReply::tunnel();
        // The cookie is set inside the tunnel, so that the second request can show that it comes
        // back there and nowhere else.
        return ScriptedReply::ok("inside", {{"Set-Cookie", "sid=1; Path=/"}});
    });

    HttpClient client(profile);
    // Credentials are stored but the proxy never asks for them: none may be sent.
    useProxy(client, proxy, QStringLiteral("user"), QStringLiteral("secret"));
    // The range header is added here to see that a custom header goes inside the tunnel and stays
    // out of the CONNECT.
    if (profile == HttpProfile::Main)
        client.setCustomHeader("range", "bytes=1000-");
    // The same Get twice on one client: the second shows whether the tunnel is reused and the
    // cookie returned.
    for (int i = 0; i < 2; ++i) {
        const Fetch f = fetch(client, url);
        QVERIFY2(f.result.ok(), qPrintable(f.result.error));
        QCOMPARE(f.body, QByteArray("inside"));
    }

    const QList<RecordedRequest> connects = only(proxy.requests(), true);
    const QList<RecordedRequest> inside = only(proxy.requests(), false);
    // The tunnel stays open for the second request.
    QCOMPARE(connects.size(), 1);
    QCOMPARE(inside.size(), 2);
    QCOMPARE(inside[1].connectionIndex, inside[0].connectionIndex);

    // The CONNECT names the target and nothing of the request profile.
    QCOMPARE(requestLine(connects[0].raw), connectLine);
    QCOMPARE(headerLines(connects[0].raw),
             QList<QByteArray>{"Host: " + connectLine.mid(8, connectLine.indexOf(' ', 8) - 8)});

    // The full set of headers, not a sample: one that is added, lost or spelled differently shows
    // up as a mismatch.
    QList<QByteArray> expected = {"Accept: text/html, */*", "Accept-Encoding: identity",
                                  "Host: " + hostInside};
    if (profile == HttpProfile::Main) {
        expected += {"Content-Type: text/html", "User-Agent: Mozilla/3.0 (compatible; TavuVideoDownloader)",
                     "range: bytes=1000-"};
    } else {
        expected.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)");
    }
    for (int i = 0; i < 2; ++i) {
        const RecordedRequest &r = inside[i];
        QVERIFY(r.tls);
        const QByteArray path = url.toLatin1().mid(url.indexOf(QLatin1Char('/'), 8));
        QCOMPARE(requestLine(r.raw), "GET " + path + " HTTP/1.1");
        // A copy for each round, since only the second request carries the cookie that the first
        // answer set.
        QList<QByteArray> want = expected;
        if (i == 1)
            want.append("Cookie: sid=1");
        std::sort(want.begin(), want.end());
        QCOMPARE(headerLines(r.raw), want);
    }
}

void TestHttpsClient::tunnelChallenges_data()
{
    QTest::addColumn<QList<QByteArray>>("challenges");
    QTest::addColumn<bool>("accepts");
    QTest::addColumn<int>("answered");      // CONNECTs carrying Proxy-Authorization
    QTest::addColumn<QByteArray>("prefix"); // of every Proxy-Authorization sent

    // The password in the UTF-8 form the client is expected to send. The literal is split because
    // the c of "cret" is a hex digit and would be read as part of the escape before it.
    const QByteArray basic = "Basic "
                             + QByteArray("user:s\xc3\xa9"
                                          "cret")
                                   .toBase64();
    const QByteArray digest = "Digest realm=\"proxy\", nonce=\"4f1d2c\", qop=\"auth\", algorithm=MD5";
    // The first CONNECT goes out bare and is not counted, so an accepted login takes one answer.
    // Against a proxy that keeps refusing, the client has to stop after three instead of asking
    // forever.
    QTest::newRow("basic accepted") << QList<QByteArray>{"Basic realm=\"proxy\""} << true << 1 << basic;
    QTest::newRow("basic refused") << QList<QByteArray>{"Basic realm=\"proxy\""} << false << 3 << basic;
    QTest::newRow("digest accepted") << QList<QByteArray>{digest} << true << 1
                                     << QByteArray("Digest username=\"user\"");
    QTest::newRow("digest refused") << QList<QByteArray>{digest} << false << 3
                                    << QByteArray("Digest username=\"user\"");
    // NTLM needs two messages for one login, the opening type 1 and the type 3 that answers the
    // proxy's type 2, hence 2 where Basic and Digest need 1.
    QTest::newRow("ntlm accepted") << QList<QByteArray>{"NTLM"} << true << 2 << QByteArray("NTLM ");
    QTest::newRow("ntlm refused") << QList<QByteArray>{"NTLM"} << false << 3 << QByteArray("NTLM ");
    // The proxy would accept any credentials, but the client knows no answer to this scheme and
    // must send none.
    QTest::newRow("no supported scheme") << QList<QByteArray>{"Negotiate"} << true << 0 << QByteArray();
}

void TestHttpsClient::tunnelChallenges()
{
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(bool, accepts);
    QFETCH(int, answered);
    QFETCH(QByteArray, prefix);

    const TlsIdentity identity = m_authority.issue({kSiteHost});
    ScriptedServer proxy;
    QVERIFY(proxy.setTls(identity.certificatePem, identity.keyPem, false));
    QVERIFY(proxy.start());
    proxy.setHandler([&](const RecordedRequest &r) {
        if (r.method != "CONNECT")
            return ScriptedReply::ok("through");
        const QByteArray auth = r.header("Proxy-Authorization");
        // This check has to come before the one for accepts: the opening message is a non-empty
        // header too, and would otherwise open the tunnel before the handshake was finished.
        if (ntlmMessageType(auth) == 1)
            return ScriptedReply::status(407, {}, {{"Proxy-Authenticate", "NTLM " + ntlmType2()}});
        if (accepts && !auth.isEmpty())
            return ScriptedReply::tunnel();
        // One header line for each scheme offered. This is the answer both to a bare CONNECT and
        // to credentials that are refused.
        HeaderList challenge;
        for (const QByteArray &c : challenges)
            challenge.append(qMakePair(QByteArray("Proxy-Authenticate"), c));
        return ScriptedReply::status(407, "<html>proxy says no</html>", challenge);
    });

    HttpClient client;
    // The same password as in the Basic row, here as text, so the client has to do the encoding.
    useProxy(client, proxy, QStringLiteral("user"), QStringLiteral("sécret"));
    const Fetch f = fetch(client, QStringLiteral("https://www.tavu.example/play.htm"));
    // accepts alone is not enough: in the row without a supported scheme the proxy is willing, but
    // no credentials ever reach it.
    const bool passes = accepts && answered > 0;
    QCOMPARE(f.result.outcome, passes ? GetOutcome::Ok : GetOutcome::HttpStatus);
    QCOMPARE(client.ResponseCode(), passes ? 200 : 407);
    // The proxy's HTML page must not be taken for the site's content.
    QCOMPARE(f.body, passes ? QByteArray("through") : QByteArray());

    const QList<RecordedRequest> connects = only(proxy.requests(), true);
    QVERIFY(!connects.isEmpty());
    // Credentials may go out only after a challenge, even though they are stored from the start.
    QVERIFY2(!connects.first().hasHeader("Proxy-Authorization"), "credentials sent unasked");
    int withCredentials = 0;
    for (const RecordedRequest &r : connects) {
        QCOMPARE(r.target, QByteArray("www.tavu.example:443"));
        if (r.hasHeader("Proxy-Authorization")) {
            ++withCredentials;
            // Holds for each answer, so the client may not change to another scheme between tries.
            QVERIFY2(r.header("Proxy-Authorization").startsWith(prefix), r.header("Proxy-Authorization"));
        }
    }
    QCOMPARE(withCredentials, answered);
    // Credentials are for the proxy: never inside the tunnel.
    const QList<RecordedRequest> inside = only(proxy.requests(), false);
    // A failed login leaves no tunnel, so the site must not have been asked at all.
    QCOMPARE(inside.size(), passes ? 1 : 0);
    for (const RecordedRequest &r : inside) {
        QVERIFY(!r.hasHeader("Proxy-Authorization"));
        QVERIFY(!r.hasHeader("Proxy-Connection"));
        QVERIFY(!r.hasHeader("Authorization"));
    }
}

void TestHttpsClient::tunnelRefused()
{
    // A proxy that will not tunnel fails the Get with its status; nothing goes in clear.
    ScriptedServer proxy;
    // No certificate is set, since the exchange must end before TLS begins.
    QVERIFY(proxy.start());
    proxy.setHandler([](const RecordedRequest &r) {
        if (r.method == "CONNECT")
            return ScriptedReply::status(403, "no tunnels here");
        // Would make a fallback to plain HTTP succeed, so that the checks below catch it.
        return ScriptedReply::ok("in clear");
    });
    HttpClient client;
    useProxy(client, proxy);
    const Fetch f = fetch(client, QStringLiteral("https://www.tavu.example/play.htm"));
    QCOMPARE(f.result.outcome, GetOutcome::HttpStatus);
    QCOMPARE(client.ResponseCode(), 403);
    QVERIFY(f.body.isEmpty());
    const QList<RecordedRequest> requests = proxy.requests();
    // A 403 is final: no second CONNECT, and no GET sent to the proxy instead.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("CONNECT"));
}

void TestHttpsClient::redirectsBetweenSchemes_data()
{
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<bool>("viaProxy");

    // Each row starts on one scheme and is sent to the other.
    QTest::newRow("http to https") << false << false;
    QTest::newRow("https to http") << true << false;
    QTest::newRow("http to https, proxied") << false << true;
    QTest::newRow("https to http, proxied") << true << true;
}

void TestHttpsClient::redirectsBetweenSchemes()
{
    QFETCH(bool, startTls);
    QFETCH(bool, viaProxy);

    // The certificate covers both ways: the site's name through the proxy, the loopback address
    // directly.
    const TlsIdentity identity = m_authority.issue({kSiteHost, QStringLiteral("127.0.0.1")});
    ScriptedServer plain;
    ScriptedServer secure;
    // In the direct rows this server speaks TLS from the start. In the proxied rows it is the
    // proxy and gets all the traffic, while the plain server gets none.
    QVERIFY(secure.setTls(identity.certificatePem, identity.keyPem, !viaProxy));
    QVERIFY(plain.start());
    QVERIFY(secure.start());
    // Through the proxy both schemes go to one server: plain requests and tunnels alike.
    const QString httpBase = viaProxy ? QStringLiteral("http://www.tavu.example") : plain.baseUrl();
    const QString httpsBase = viaProxy ? QStringLiteral("https://www.tavu.example") : secure.baseUrl();
    // Always the opposite scheme to the one that the first request uses.
    const QString target = (startTls ? httpBase : httpsBase) + QStringLiteral("/video.flv");
    // The target is captured by value, as both servers get this handler. It answers by path, so
    // either server can take either step.
    auto handler = [target](const RecordedRequest &r) {
        if (r.method == "CONNECT")
            return ScriptedReply::tunnel();
        if (r.path() == "/start")
            return ScriptedReply::redirect(302, target.toLatin1());
        // The body tells how the request arrived, so the client's side shows whether the redirect
        // really changed the scheme.
        return ScriptedReply::ok(r.tls ? "over tls" : "in clear");
    };
    plain.setHandler(handler);
    secure.setHandler(handler);

    HttpClient client;
    if (viaProxy)
        useProxy(client, secure);
    const Fetch f = fetch(client, (startTls ? httpsBase : httpBase) + QStringLiteral("/start"));
    QVERIFY2(f.result.ok(), qPrintable(f.result.error));
    QCOMPARE(client.ResponseCode(), 200);
    QCOMPARE(f.body, startTls ? QByteArray("in clear") : QByteArray("over tls"));

    // Joining the lists loses the order in time: from https to http, the later request stands
    // first. Sorting by path restores it, as "/start" comes before "/video.flv".
    QList<RecordedRequest> requests = only(plain.requests(), false) + only(secure.requests(), false);
    QCOMPARE(requests.size(), 2);
    std::sort(requests.begin(), requests.end(),
              [](const RecordedRequest &a, const RecordedRequest &b) { return a.path() < b.path(); });
    QCOMPARE(requests[0].path(), QByteArray("/start"));
    QCOMPARE(requests[0].tls, startTls);
    QCOMPARE(requests[1].path(), QByteArray("/video.flv"));
    QCOMPARE(requests[1].tls, !startTls);
}

void TestHttpsClient::secureCookieStaysOffPlainHttp()
{
    // Only the tunnelled requests need the certificate. The http ones reach the same server in
    // clear, as ordinary proxy requests.
    const TlsIdentity identity = m_authority.issue({kSiteHost});
    ScriptedServer site;
    QVERIFY(site.setTls(identity.certificatePem, identity.keyPem, false));
    QVERIFY(site.start());
    site.setHandler([](const RecordedRequest &r) {
        if (r.method == "CONNECT")
            return ScriptedReply::tunnel();
        // Two cookies that differ in the Secure attribute alone, so that nothing else can explain
        // why one is held back.
        if (r.path() == "/login")
            return ScriptedReply::ok("in",
                                     {{"Set-Cookie", "s=1; Path=/; Secure"}, {"Set-Cookie", "p=2; Path=/"}});
        // A plain answer that tries to set a Secure cookie, which the client must ignore.
        if (r.path() == "/plain-sets-secure")
            return ScriptedReply::ok("x", {{"Set-Cookie", "q=3; Path=/; Secure"}});
        return ScriptedReply::ok("page");
    });

    HttpClient client;
    useProxy(client, site);
    // The order matters, since the checks below go by index: 0 stores the cookies, 1 and 2 go in
    // clear, and 3 returns to TLS after the attempt to set q.
    QVERIFY(fetch(client, QStringLiteral("https://www.tavu.example/login")).result.ok());
    QVERIFY(fetch(client, QStringLiteral("http://www.tavu.example/video.flv")).result.ok());
    QVERIFY(fetch(client, QStringLiteral("http://www.tavu.example/plain-sets-secure")).result.ok());
    QVERIFY(fetch(client, QStringLiteral("https://www.tavu.example/video.flv")).result.ok());

    const QList<RecordedRequest> requests = only(site.requests(), false);
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests[1].tls, false);
    QCOMPARE(requests[1].header("Cookie"), QByteArray("p=2"));
    QCOMPARE(requests[2].header("Cookie"), QByteArray("p=2"));
    // Over TLS both go again; a Secure cookie that came in clear was never taken.
    QCOMPARE(requests[3].tls, true);
    // The cookies share one header, split here at the semicolons. Their order is the client's
    // choice, so they are trimmed and sorted before the comparison. The exact list also proves
    // that q=3 is absent.
    QList<QByteArray> cookies = requests[3].header("Cookie").split(';');
    for (QByteArray &c : cookies)
        c = c.trimmed();
    std::sort(cookies.begin(), cookies.end());
    QCOMPARE(cookies, (QList<QByteArray>{"p=2", "s=1"}));
}

void TestHttpsClient::interruptionsAndResume_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<GetOutcome>("outcome");

    // An orderly close says "that was all" (close_notify), so the Get ends with a short body.
    QTest::newRow("orderly close") << QStringLiteral("close") << GetOutcome::Ok;
    // Unlike the orderly close, the other three must be reported as something other than Ok, and
    // each by its own outcome, so that a caller can tell a lost connection from a time limit or
    // its own Disconnect.
    QTest::newRow("reset") << QStringLiteral("reset") << GetOutcome::Broken;
    QTest::newRow("read limit") << QStringLiteral("stall") << GetOutcome::Timeout;
    QTest::newRow("Disconnect from a pump") << QStringLiteral("disconnect") << GetOutcome::Disconnected;
}

void TestHttpsClient::interruptionsAndResume()
{
    QFETCH(QString, how);
    QFETCH(GetOutcome, outcome);

    const TlsIdentity identity = m_authority.issue({QStringLiteral("127.0.0.1")});
    ScriptedServer server;
    QVERIFY(server.setTls(identity.certificatePem, identity.keyPem, true));
    QVERIFY(server.start());
    const QByteArray content = strideBytes(1000000, 31, 509);
    // The first answer stops after this many body bytes in all four rows, so the resume always
    // starts at the same place.
    constexpr qint64 kCut = 400000;
    server.setHandler([&](const RecordedRequest &r) {
        ScriptedReply reply = ScriptedReply::fileRange(content, r, {{"Content-Type", "video/x-flv"}});
        // Only the first request is disturbed. The resumed one carries a range and gets the rest
        // whole.
        if (r.hasHeader("range"))
            return reply;
        if (how == QLatin1String("close") || how == QLatin1String("reset")) {
            reply.cutAfterBodyBytes = kCut;
            reply.reset = how == QLatin1String("reset");
        } else {
            // Used for the read limit and for Disconnect: the server falls silent for 20 seconds,
            // far beyond the limit of 700 ms, so the client has to end the Get by itself.
            reply.stallAtBodyByte = kCut;
            reply.stallMs = 20000;
        }
        return reply;
    });

    QBuffer file;
    file.open(QIODevice::ReadWrite);
    HttpClient client;
    if (how == QLatin1String("stall"))
        client.setReadTimeout(700);
    bool scheduled = false;
    // Asks for the Disconnect when the transfer reaches the point where the server stalls, so no
    // further data comes along to wake the client.
    if (how == QLatin1String("disconnect"))
        client.OnWork = postOnceAt(
            kCut, [&] { client.Disconnect(); }, &scheduled);
    const QString url = server.baseUrl() + QStringLiteral("/v.flv");
    const GetResult first = client.Get(url, file);
    QCOMPARE(first.outcome, outcome);
    QCOMPARE(client.ResponseCode(), 200);
    // What arrived before the interruption has to be in the file to the byte, because its size
    // becomes the offset of the resume. One byte more or less would shift all that follows.
    QCOMPARE(file.size(), kCut);

    // The resumed request asks for the rest, over TLS again, and the file comes out whole.
    client.OnWork = nullptr;
    client.setCustomHeader("range", "bytes=" + QByteArray::number(file.size()) + '-');
    // The same buffer is passed without seeking, so writing goes on from the end of the first
    // part.
    const GetResult rest = client.Get(url, file);
    QVERIFY2(rest.ok(), qPrintable(rest.error));
    QCOMPARE(client.ResponseCode(), 206);
    QVERIFY(file.data() == content);

    const QList<RecordedRequest> requests = server.requests();
    // One request for each Get: the client does not resume by itself but leaves that to its
    // caller.
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[1].tls);
    QCOMPARE(requests[1].header("range"), QByteArray("bytes=400000-"));
}

void TestHttpsClient::bodyEndWithoutCloseNotify_data()
{
    // The columns cross three facts: whether a length is announced, how much is sent, and how TLS
    // ends.
    QTest::addColumn<bool>("withLength");
    QTest::addColumn<qint64>("sent"); // body bytes sent before the close
    QTest::addColumn<bool>("closeNotify");
    QTest::addColumn<bool>("trusted"); // the Get ends normally, its end taken as the body's

    // Must equal the size of the content built in the test, because sent is compared with it to
    // decide whether to cut.
    constexpr qint64 kWhole = 3145733;
    // Without a length only close_notify says that the body is over.
    QTest::newRow("no length, whole, close_notify") << false << kWhole << true << true;
    // Trusted although 1500000 of 3145733 bytes came: without a length the client cannot tell this
    // from a whole body.
    QTest::newRow("no length, cut, close_notify") << false << qint64(1500000) << true << true;
    // The opposite case: everything arrived, but nothing confirms it, so it has to count as
    // broken.
    QTest::newRow("no length, whole, no close_notify") << false << kWhole << false << false;
    QTest::newRow("no length, cut, no close_notify") << false << qint64(1500000) << false << false;
    QTest::newRow("no length, nothing, no close_notify") << false << qint64(0) << false << false;
    // With a length the body is over when that many bytes are in; how the connection ends
    // afterwards says nothing about it.
    QTest::newRow("length, whole, no close_notify") << true << kWhole << false << true;
}

void TestHttpsClient::bodyEndWithoutCloseNotify()
{
    QFETCH(bool, withLength);
    QFETCH(qint64, sent);
    QFETCH(bool, closeNotify);
    QFETCH(bool, trusted);

    const TlsIdentity identity = m_authority.issue({QStringLiteral("127.0.0.1")});
    ScriptedServer server;
    QVERIFY(server.setTls(identity.certificatePem, identity.keyPem, true));
    QVERIFY(server.start());
    const QByteArray content = strideBytes(3145733, 17, 251);
    ScriptedReply reply = ScriptedReply::ok(content, {{"Content-Type", "video/x-flv"}});
    // Without a length the body can end only with the connection, which is why keep-alive is
    // turned off next.
    reply.contentLength = withLength;
    reply.keepAlive = false;
    reply.closeNotify = closeNotify;
    // Rows that send the whole body leave the cut unset and so take the normal path to the end.
    if (sent < content.size())
        reply.cutAfterBodyBytes = sent;
    server.enqueue(reply);

    QBuffer file;
    file.open(QIODevice::ReadWrite);
    HttpClient client;
    const GetResult result = client.Get(server.baseUrl() + QStringLiteral("/v.flv"), file);
    // Both parts are needed: a Get that ended normally but is marked as cut short does not count
    // as complete.
    QCOMPARE(result.ok() && !result.cutShort, trusted);
    if (!trusted && !withLength)
        QCOMPARE(result.outcome, GetOutcome::Broken); // an interruption, resumed like any cut
    QCOMPARE(client.ResponseCode(), 200);
    // Even an untrusted end keeps what came in, so that a resume can start from there. In the row
    // that sends nothing, the file stays empty while the status is still 200.
    QCOMPARE(file.size(), sent);
    QVERIFY(file.data() == content.left(sent));
}

QTEST_GUILESS_MAIN(TestHttpsClient)
#include "tst_httpsclient.moc"

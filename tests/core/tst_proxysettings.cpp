/*
 * Checks the way of the proxy settings from the INI file to the HTTP client and back.
 * ApplyProxySettings puts them into ProxyParams when Enable is set, loadProxyValues and
 * saveProxyValues move them between the file and a ProxyValues, and parsePortText reads a port
 * given as text. A save seals the password through PasswordVault before it writes, so the tests
 * need the key folder that initTestCase() sets up once for the whole class. A test that points the
 * vault elsewhere must put the folder back for those that follow.
 */
#include "net/HttpClient.h"
#include "settings/IniFile.h"
#include "settings/PasswordVault.h"
#include "settings/ProxySettings.h"
#include "settings/ProxyStore.h"

#include "TempConfigHome.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <optional>
#include <sys/stat.h>

namespace {

// The protected password differs on every save; tests compare everything else byte for byte.
const QRegularExpression SealedLine(QStringLiteral("Password=SBX1:[A-Za-z0-9+/]+=*\r\n"));

// Replaces the whole line when it holds sealed text. A plain or an empty password does not match
// and stays visible, so a comparison with <sealed> then fails.
QByteArray withSealedMasked(const QByteArray &content)
{
    return QString::fromUtf8(content).replace(SealedLine, QStringLiteral("Password=<sealed>\r\n")).toUtf8();
}

// Returns the value with its marker, ready for unprotect(), or a null string when there is no
// sealed line.
QString sealedValueOf(const QByteArray &content)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Password=(SBX1:[^\r]*)\r\n")).match(QString::fromUtf8(content));
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

Q_DECLARE_METATYPE(ProxyValues)

class TestProxySettings final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void apply_data();
    void apply();
    void turningTheProxyOffSendsNothing();

    void loadWithoutFile();
    void firstSaveWritesFiveKeysInOrder();
    void saveLoadRoundTrip_data();
    void saveLoadRoundTrip();
    void saveKeepsEverythingElse();
    void plainPasswordIsMigratedOnSave();
    void refusedSaveWritesNothing();
    void vaultFailureWritesNothing();

    void parsePortText_data();
    void parsePortText();

private:
    // Shared by all tests, so they use one key file; the optional lets it be built in
    // initTestCase() and destroyed in cleanupTestCase().
    std::optional<TempConfigHome> m_config;
};

void TestProxySettings::initTestCase()
{
    m_config.emplace();
    QVERIFY(m_config->isValid());
}

void TestProxySettings::cleanupTestCase()
{
    m_config.reset();
}

// Rows with the proxy off expect an empty server but the earlier port and credentials, since those
// three stay untouched. Rows with it on expect all four replaced, by defaults where the file has
// no value.
void TestProxySettings::apply_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("content"); // "@SEALED@" becomes the protected "pw-secret"
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");

    // The client starts with what an earlier application left in it.
    const QString eu = QStringLiteral("earlier-user");
    const QString ep = QStringLiteral("earlier-pass");
    const QByteArray keys = "Host=proxy.local\r\nPort=3128\r\nUsername=u\r\nPassword=p\r\n";

    QTest::newRow("no file") << false << QByteArray() << "" << 1111 << eu << ep;
    // The proxy is on for a number other than 0, so -1 below turns it on too. A word such as yes
    // is no number and counts as off, like a missing key.
    QTest::newRow("Enable 0") << true << "[Proxy]\r\nEnable=0\r\n" + keys << "" << 1111 << eu << ep;
    QTest::newRow("Enable yes") << true << "[Proxy]\r\nEnable=yes\r\n" + keys << "" << 1111 << eu << ep;
    QTest::newRow("Enable missing") << true << "[Proxy]\r\n" + keys << "" << 1111 << eu << ep;
    QTest::newRow("Enable 1") << true << "[Proxy]\r\nEnable=1\r\n" + keys << "proxy.local" << 3128 << "u"
                              << "p";
    QTest::newRow("Enable -1") << true << "[Proxy]\r\nEnable=-1\r\n" + keys << "proxy.local" << 3128 << "u"
                               << "p";
    QTest::newRow("lower-case names")
        << true << QByteArray("[proxy]\r\nenable=1\r\nhost=h\r\nport=1\r\nusername=u\r\npassword=p\r\n")
        << "h" << 1 << "u"
        << "p";
    QTest::newRow("protected password")
        << true
        << QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=8081\r\nUsername=u\r\nPassword=@SEALED@\r\n")
        << "h" << 8081 << "u"
        << "pw-secret";
    // The text has the marker but does not open with this key. The password comes out empty, and
    // the sealed text is not passed on in its place.
    QTest::newRow("password of another key")
        << true
        << QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=8081\r\nUsername=u\r\nPassword=SBX1:"
                      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n")
        << "h" << 8081 << "u"
        << "";
    // An empty host alone makes the connection direct; port and credentials are still copied from
    // the file.
    QTest::newRow("empty host goes direct")
        << true << QByteArray("[Proxy]\r\nEnable=1\r\nHost=\r\nPort=3128\r\nUsername=u\r\nPassword=p\r\n")
        << "" << 3128 << "u"
        << "p";
    // Without the other keys the port is 8080 and the rest empty, and the earlier values are
    // overwritten.
    QTest::newRow("only Enable") << true << QByteArray("[Proxy]\r\nEnable=1\r\n") << "" << 8080 << ""
                                 << "";
    QTest::newRow("port 0 is not validated")
        << true << QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=0\r\n") << "h" << 0 << ""
        << "";
    QTest::newRow("port beyond 65535 is not validated")
        << true << QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=70000\r\n") << "h" << 70000 << ""
        << "";
    // Text that is no number gives the default port, not 0.
    QTest::newRow("unreadable port") << true << QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=abc\r\n")
                                     << "h" << 8080 << ""
                                     << "";
    // 0x1F91 is 8081, one above the default, so a hex value that was not understood would show up
    // as 8080. parsePortText refuses hex, as its own rows show.
    QTest::newRow("hex port") << true << QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=0x1F91\r\n") << "h"
                              << 8081 << ""
                              << "";
}

void TestProxySettings::apply()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, content);
    QFETCH(QString, server);
    QFETCH(int, port);
    QFETCH(QString, username);
    QFETCH(QString, password);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    if (hasFile) {
        // The placeholder is filled with text sealed by the current key, so that
        // ApplyProxySettings can open it. Marker and Base64 are ASCII, which makes toLatin1()
        // lossless.
        if (content.contains("@SEALED@")) {
            const PasswordVault::ProtectResult sealed = PasswordVault::protect(QStringLiteral("pw-secret"));
            QVERIFY(sealed.ok);
            content.replace("@SEALED@", sealed.text.toLatin1());
        }
        writeBytes(path, content);
    }
    const IniFile ini(path);

    // Port and credentials must equal those in apply_data(): rows with the proxy off pass only if
    // they come through unchanged.
    ProxyParams params;
    params.ProxyServer = QStringLiteral("earlier.proxy");
    params.ProxyPort = 1111;
    params.ProxyUsername = QStringLiteral("earlier-user");
    params.ProxyPassword = QStringLiteral("earlier-pass");
    ApplyProxySettings(ini, params);

    QCOMPARE(params.ProxyServer, server);
    QCOMPARE(params.ProxyPort, port);
    QCOMPARE(params.ProxyUsername, username);
    QCOMPARE(params.ProxyPassword, password);
    QCOMPARE(QFile::exists(path), hasFile);
}

void TestProxySettings::turningTheProxyOffSendsNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    IniFile ini(dir.filePath(QStringLiteral("TavuVDL.ini")));
    ProxyValues values{true, QStringLiteral("proxy.local"), 3128, QStringLiteral("user"),
                       QStringLiteral("secret")};
    QVERIFY(saveProxyValues(ini, values).ok);

    ProxyParams client;
    ApplyProxySettings(ini, client);
    QCOMPARE(client.ProxyServer, QStringLiteral("proxy.local"));
    QCOMPARE(client.ProxyPassword, QStringLiteral("secret"));

    values.enable = false;
    QVERIFY(saveProxyValues(ini, values).ok);
    // The same client is used again, so the server set a moment ago has to be emptied and not
    // merely left alone.
    ApplyProxySettings(ini, client);
    // Credentials may linger in the client, but without a server they go nowhere.
    QCOMPARE(client.ProxyServer, QString());

    // A client that never had credentials must not be given any while the proxy is off.
    ProxyParams fresh;
    ApplyProxySettings(ini, fresh);
    QCOMPARE(fresh.ProxyServer, QString());
    QCOMPARE(fresh.ProxyUsername, QString());
    QCOMPARE(fresh.ProxyPassword, QString());

    // The host and port stay stored while the proxy is off.
    const ProxyValues stored = loadProxyValues(ini);
    QCOMPARE(stored.enable, false);
    QCOMPARE(stored.host, QStringLiteral("proxy.local"));
    QCOMPARE(stored.port, 3128);
    QCOMPARE(stored.password, QStringLiteral("secret"));
}

void TestProxySettings::loadWithoutFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    // IniFile takes a path that does not exist; the values are then the defaults, with port 8080.
    const ProxyValues values = loadProxyValues(IniFile(path));
    QCOMPARE(values.enable, false);
    QCOMPARE(values.host, QString());
    QCOMPARE(values.port, 8080);
    QCOMPARE(values.username, QString());
    QCOMPARE(values.password, QString());
    QVERIFY(!QFile::exists(path));
}

void TestProxySettings::firstSaveWritesFiveKeysInOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    IniFile ini(path);
    const ProxyValues values{true, QStringLiteral("proxy.example"), 3128, QStringLiteral("user"),
                             QStringLiteral("pass word")};
    const IniWriteResult result = saveProxyValues(ini, values);
    QVERIFY2(result.ok, qPrintable(result.error));

    const QByteArray content = readBytes(path);
    // The masked comparison fixes the order of the keys and the line ends; the two checks after it
    // cover the line that was masked.
    QCOMPARE(withSealedMasked(content),
             QByteArray("[Proxy]\r\nEnable=1\r\nHost=proxy.example\r\nPort=3128\r\nUsername=user\r\n"
                        "Password=<sealed>\r\n"));
    QVERIFY(!content.contains("pass word"));
    QCOMPARE(PasswordVault::unprotect(sealedValueOf(content)), QStringLiteral("pass word"));
    // The INI file alone may remain, with no temporary file beside it.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("TavuVDL.ini")});
}

void TestProxySettings::saveLoadRoundTrip_data()
{
    QTest::addColumn<ProxyValues>("values");
    QTest::newRow("on") << ProxyValues{true, "proxy.local", 3128, "user", "secret"};
    QTest::newRow("off keeps host and port") << ProxyValues{false, "proxy.local", 8888, "user", "secret"};
    QTest::newRow("all empty") << ProxyValues{false, "", 8080, "", ""};
    QTest::newRow("port 0") << ProxyValues{true, "h", 0, "", ""};
    QTest::newRow("negative port") << ProxyValues{true, "h", -1, "", ""};
    QTest::newRow("port above 65535") << ProxyValues{true, "h", 70000, "", ""};
    // The digits of INT_MIN without the sign do not fit an int, so the sign has to be read with
    // them.
    QTest::newRow("int32 extremes") << ProxyValues{true, "h", INT_MIN, "", ""};
    QTest::newRow("Chinese text") << ProxyValues{true, QStringLiteral("代理.example"), 80,
                                                 QStringLiteral("用户"), QStringLiteral("密码")};
    // Stored as typed, the blanks and quotes could be lost to INI parsing; sealed, they come back.
    QTest::newRow("password with blanks and quotes") << ProxyValues{true, "h", 1, "u", " 'pw' "};
}

void TestProxySettings::saveLoadRoundTrip()
{
    QFETCH(ProxyValues, values);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    IniFile ini(path);

    // Save twice over different values: the second save replaces lines where they stand.
    QVERIFY(saveProxyValues(ini, ProxyValues{true, "first", 1, "first", "first"}).ok);
    const IniWriteResult result = saveProxyValues(ini, values);
    QVERIFY2(result.ok, qPrintable(result.error));

    const ProxyValues loaded = loadProxyValues(ini);
    QCOMPARE(loaded.enable, values.enable);
    QCOMPARE(loaded.host, values.host);
    QCOMPARE(loaded.port, values.port);
    QCOMPARE(loaded.username, values.username);
    QCOMPARE(loaded.password, values.password);

    const QByteArray content = readBytes(path);
    QCOMPARE(content.count("[Proxy]"), qsizetype(1));
    // One header and five keys make six lines. A second save that added lines would give more.
    QCOMPARE(content.count("\r\n"), qsizetype(6));
    QVERIFY(content.startsWith("[Proxy]\r\nEnable="));
    // An empty password is written as an empty value. It needs a branch of its own because
    // contains() is true for an empty array, so the other check could not hold.
    if (values.password.isEmpty())
        QVERIFY(content.endsWith("\r\nPassword=\r\n"));
    else
        QVERIFY(!content.contains(values.password.toUtf8()));
}

void TestProxySettings::saveKeepsEverythingElse()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    // The keys stand out of the usual order, three are missing, and [Other] has a Username that
    // must not be taken for the proxy's.
    writeBytes(path, "; TavuVDL\r\n"
                     "[Proxy]\r\n"
                     "Port=1\r\n"
                     "; host below\r\n"
                     "Host=old\r\n"
                     "Custom=keep\r\n"
                     "\r\n"
                     "[Other]\r\n"
                     "Username=not ours\r\n");
    IniFile ini(path);
    QVERIFY(saveProxyValues(ini, ProxyValues{false, "new", 3128, "u", "p"}).ok);

    // Port and Host change where they stand; Enable, Username and Password are added after the
    // last line of the section, before the blank line that parts it from [Other].
    QCOMPARE(withSealedMasked(readBytes(path)), QByteArray("; TavuVDL\r\n"
                                                           "[Proxy]\r\n"
                                                           "Port=3128\r\n"
                                                           "; host below\r\n"
                                                           "Host=new\r\n"
                                                           "Custom=keep\r\n"
                                                           "Enable=0\r\n"
                                                           "Username=u\r\n"
                                                           "Password=<sealed>\r\n"
                                                           "\r\n"
                                                           "[Other]\r\n"
                                                           "Username=not ours\r\n"));
}

void TestProxySettings::plainPasswordIsMigratedOnSave()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    const QByteArray plainFile =
        "[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=8080\r\nUsername=u\r\nPassword=plainpw\r\n";
    writeBytes(path, plainFile);
    IniFile ini(path);

    // A value without the marker is the password itself, so a file with plain text still works;
    // the next save seals it.
    const ProxyValues loaded = loadProxyValues(ini);
    QCOMPARE(loaded.password, QStringLiteral("plainpw"));
    ProxyParams params;
    ApplyProxySettings(ini, params);
    QCOMPARE(params.ProxyPassword, QStringLiteral("plainpw"));

    QVERIFY(saveProxyValues(ini, loaded).ok);
    const QByteArray content = readBytes(path);
    QVERIFY(!content.contains("plainpw"));
    QCOMPARE(withSealedMasked(content),
             QByteArray("[Proxy]\r\nEnable=1\r\nHost=h\r\nPort=8080\r\nUsername=u\r\nPassword=<sealed>\r\n"));
    QCOMPARE(loadProxyValues(ini).password, QStringLiteral("plainpw"));
}

void TestProxySettings::refusedSaveWritesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    const QByteArray before = "[Proxy]\r\nEnable=0\r\nHost=old\r\n";
    writeBytes(path, before);
    // Just the file is read-only, the folder is not: a save that renamed a new file over it could
    // succeed, so the mode of the file has to be respected.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0444), 0);

    IniFile ini(path);
    const IniWriteResult result = saveProxyValues(ini, ProxyValues{true, "new", 3128, "u", "p"});
    QVERIFY(!result.ok);
    QCOMPARE(result.error, QStringLiteral("Unable to write to ") + path);
    QCOMPARE(readBytes(path), before);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("TavuVDL.ini")});
}

void TestProxySettings::vaultFailureWritesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    // A regular file in place of the config folder keeps the key folder from being made, so the
    // password cannot be sealed.
    const QString blocker = dir.filePath(QStringLiteral("not-a-folder"));
    writeBytes(blocker, "x");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));

    IniFile ini(path);
    const IniWriteResult result = saveProxyValues(ini, ProxyValues{true, "new", 3128, "u", "p"});
    // Put back before the first check: a failing QVERIFY returns at once, and the tests after this
    // one would then look for their key below the blocker.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));

    QVERIFY(!result.ok);
    QCOMPARE(result.error,
             QStringLiteral("Unable to write to ") + blocker + QStringLiteral("/TavuVDL/password.key"));
    // No INI file may appear, so sealing has to come before the first write; otherwise host and
    // port would be saved without the password.
    QVERIFY(!QFile::exists(path));
}

void TestProxySettings::parsePortText_data()
{
    // The limits are those of int, not of a port: 70000 and -5 are accepted.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    QTest::newRow("8080") << "8080" << true << 8080;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("plus sign") << "+1" << true << 1;
    QTest::newRow("negative") << "-5" << true << -5;
    QTest::newRow("above 65535") << "70000" << true << 70000;
    QTest::newRow("blanks around") << " 3128 " << true << 3128;
    QTest::newRow("leading zeros") << "007" << true << 7;
    QTest::newRow("int32 max") << "2147483647" << true << INT_MAX;
    QTest::newRow("int32 min") << "-2147483648" << true << INT_MIN;
    // One above INT_MAX. For refused texts the value column is a filler that the test does not
    // compare.
    QTest::newRow("beyond int32") << "2147483648" << false << 0;
    QTest::newRow("below int32") << "-2147483649" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blank") << "  " << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("digits then letters") << "12ab" << false << 0;
    QTest::newRow("minus then digits then letters") << "-12ab" << false << 0;
    QTest::newRow("hex") << "0x1F90" << false << 0;
    QTest::newRow("inner blank") << "31 28" << false << 0;
    QTest::newRow("decimal point") << "3.5" << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("two signs") << "+-1" << false << 0;
    QTest::newRow("full-width digits") << QStringLiteral("８０８０") << false << 0;
}

void TestProxySettings::parsePortText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);
    // The :: is needed: inside this class the plain name means the test slot and hides the
    // function under test.
    const std::optional<int> port = ::parsePortText(text);
    QCOMPARE(port.has_value(), valid);
    if (valid)
        QCOMPARE(*port, value);
}

QTEST_GUILESS_MAIN(TestProxySettings)
#include "tst_proxysettings.moc"

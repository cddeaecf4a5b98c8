/*
 * Checks the sealing of the stored password and the key file it depends on. PasswordVault::protect
 * turns a password into the marker SBX1: followed by Base64, creating the key file on first use;
 * unprotect opens such text with that key, returns text without the marker as it stands, and gives
 * an empty string when it cannot open a value. init() gives each test a config folder of its own,
 * so a test starts without a key, and some tests then delete, lengthen or block the key file to
 * reach the failing paths.
 */
#include "settings/IniFile.h"
#include "settings/PasswordVault.h"

#include "TempConfigHome.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

class TestPasswordVault final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keyFileLocation_data();
    void keyFileLocation();

    void roundTrip_data();
    void roundTrip();
    void tooLongToStoreIsRefused();
    void keyIsCreatedOnceWithMode0600();
    void emptyPasswordNeedsNoKey();
    void readingNeverCreatesTheKey();

    void plainValuesAreThePassword_data();
    void plainValuesAreThePassword();
    void unopenableValuesReadEmpty_data();
    void unopenableValuesReadEmpty();
    void valueOfAnotherKeyReadsEmpty();
    void damagedKeyFileRefusesToProtect();
    void keyFolderThatCannotBeMadeRefusesToProtect();

    void threadsOpenTheSameValue();

private:
    // Held in an optional so that init() can build a new folder before each test and data row and
    // cleanup() can destroy it; no key passes from one test to the next.
    std::optional<TempConfigHome> m_config;
};

void TestPasswordVault::init()
{
    m_config.emplace();
    QVERIFY(m_config->isValid());
}

void TestPasswordVault::cleanup()
{
    m_config.reset();
}

void TestPasswordVault::keyFileLocation_data()
{
    QTest::addColumn<QByteArray>("xdg"); // "-" for unset
    QTest::addColumn<QString>("expected");
    const QString home = QDir::homePath();
    QTest::newRow("set") << QByteArray("/some/where") << QStringLiteral("/some/where/TavuVDL/password.key");
    QTest::newRow("trailing slash") << QByteArray("/some/where/")
                                    << QStringLiteral("/some/where/TavuVDL/password.key");
    QTest::newRow("unset") << QByteArray("-") << home + QStringLiteral("/.config/TavuVDL/password.key");
    QTest::newRow("empty") << QByteArray("") << home + QStringLiteral("/.config/TavuVDL/password.key");
    QTest::newRow("relative is ignored")
        << QByteArray("rel/dir") << home + QStringLiteral("/.config/TavuVDL/password.key");
}

void TestPasswordVault::keyFileLocation()
{
    QFETCH(QByteArray, xdg);
    QFETCH(QString, expected);
    // Unset and empty are two cases, so the dash stands in for unset; qputenv could only produce
    // the empty one.
    if (xdg == "-")
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", xdg);
    QCOMPARE(PasswordVault::keyFilePath(), expected);
}

void TestPasswordVault::roundTrip_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << QStringLiteral("hunter2");
    QTest::newRow("INI syntax inside") << QStringLiteral("p=w;[x]\"'");
    QTest::newRow("blanks around survive the INI trim") << QStringLiteral("  pad\t ");
    QTest::newRow("quoted survives the quote strip") << QStringLiteral("\"q\"");
    QTest::newRow("Chinese") << QStringLiteral("密码口令");
    // 1490 bytes with 24 of nonce and 16 of tag are 1530, which is 2040 characters of Base64 and
    // 2045 with the marker. One byte more takes another group of four, 2049 in all, and
    // tooLongToStoreIsRefused() shows that this no longer fits.
    QTest::newRow("longest that fits a value") << QString(1490, u'x');
    // The limit counts UTF-8 bytes: 496 characters of three bytes and two x make 1490.
    QTest::newRow("longest in Chinese") << QString(496, QChar(0x5BC6)) + QStringLiteral("xx");
    // Such a password must be sealed too: stored as typed, it would be taken for a protected value
    // and read as empty.
    QTest::newRow("looks like the marker") << QStringLiteral("SBX1:abc");
}

void TestPasswordVault::roundTrip()
{
    QFETCH(QString, password);

    const PasswordVault::ProtectResult a = PasswordVault::protect(password);
    QVERIFY2(a.ok, qPrintable(a.error));
    QVERIFY(PasswordVault::isProtected(a.text));
    QVERIFY(a.text.startsWith(QStringLiteral("SBX1:")));
    // Blanks, quotes and semicolons cannot occur in this alphabet, so the text passes through the
    // INI file's trimming and quote stripping unharmed.
    QVERIFY(QRegularExpression(QStringLiteral("^SBX1:[A-Za-z0-9+/]+=*$")).match(a.text).hasMatch());
    // Skipped for SBX1:abc, as the text begins with the same marker and the random characters
    // after it could happen to be abc.
    if (!password.startsWith(QStringLiteral("SBX1:")))
        QVERIFY(!a.text.contains(password));
    QCOMPARE(PasswordVault::unprotect(a.text), password);

    // A fresh nonce each time: equal passwords do not give equal texts.
    const PasswordVault::ProtectResult b = PasswordVault::protect(password);
    QVERIFY(b.ok);
    QVERIFY(a.text != b.text);
    QCOMPARE(PasswordVault::unprotect(b.text), password);

    // Through the settings file the value comes back unchanged.
    QTemporaryDir dir;
    IniFile ini(dir.filePath(QStringLiteral("TavuVDL.ini")));
    QVERIFY(ini.WriteString("Proxy", "Password", a.text).ok);
    QCOMPARE(PasswordVault::unprotect(ini.ReadString("Proxy", "Password", QString())), password);
}

void TestPasswordVault::tooLongToStoreIsRefused()
{
    // One byte more than fits: the value would be cut on reading and could never be opened.
    for (const QString &password : {QString(1491, u'x'), QString(497, QChar(0x5BC6))}) {
        const PasswordVault::ProtectResult r = PasswordVault::protect(password);
        QVERIFY(!r.ok);
        QCOMPARE(r.text, QString());
        QCOMPARE(r.error, QStringLiteral("Password too long to store"));
    }
}

void TestPasswordVault::keyIsCreatedOnceWithMode0600()
{
    const QString keyPath = PasswordVault::keyFilePath();
    QCOMPARE(keyPath, m_config->path() + QStringLiteral("/TavuVDL/password.key"));
    QVERIFY(!QFile::exists(keyPath));

    const PasswordVault::ProtectResult first = PasswordVault::protect(QStringLiteral("one"));
    QVERIFY(first.ok);
    QVERIFY(QFile::exists(keyPath));
    QCOMPARE(int(modeOf(keyPath)), 0600);
    const QByteArray key = readBytes(keyPath);
    QCOMPARE(key.size(), 32);
    // Hidden entries are listed too, so a temporary file left beside the key would show up.
    QCOMPARE(QDir(m_config->path() + QStringLiteral("/TavuVDL"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("password.key")});

    const PasswordVault::ProtectResult second = PasswordVault::protect(QStringLiteral("two"));
    QVERIFY(second.ok);
    // The second call must reuse the key: with a new one the first text could no longer be opened.
    QCOMPARE(readBytes(keyPath), key);
    QCOMPARE(PasswordVault::unprotect(first.text), QStringLiteral("one"));
    QCOMPARE(PasswordVault::unprotect(second.text), QStringLiteral("two"));
}

void TestPasswordVault::emptyPasswordNeedsNoKey()
{
    const PasswordVault::ProtectResult r = PasswordVault::protect(QString());
    QVERIFY(r.ok);
    QCOMPARE(r.text, QString());
    QCOMPARE(PasswordVault::unprotect(r.text), QString());
    QVERIFY(!QFile::exists(PasswordVault::keyFilePath()));
}

void TestPasswordVault::readingNeverCreatesTheKey()
{
    const PasswordVault::ProtectResult r = PasswordVault::protect(QStringLiteral("secret"));
    QVERIFY(r.ok);
    // With the key gone the value is lost for good; unprotect() must answer empty and not make a
    // key that could not open it anyway.
    QVERIFY(QFile::remove(PasswordVault::keyFilePath()));

    QCOMPARE(PasswordVault::unprotect(r.text), QString());
    QCOMPARE(PasswordVault::unprotect(QStringLiteral("plain")), QStringLiteral("plain"));
    QVERIFY(!QFile::exists(PasswordVault::keyFilePath()));
}

// Just the exact marker at the first character makes a value protected. Anything else is the
// password as it stands, even with the marker in lower case or behind a blank.
void TestPasswordVault::plainValuesAreThePassword_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << QStringLiteral("hunter2");
    QTest::newRow("empty") << QString();
    QTest::newRow("marker in lower case") << QStringLiteral("sbx1:AAAA");
    QTest::newRow("marker not at the start") << QStringLiteral(" SBX1:AAAA");
    QTest::newRow("Base64-looking") << QStringLiteral("c2VjcmV0");
}

void TestPasswordVault::plainValuesAreThePassword()
{
    QFETCH(QString, stored);
    QVERIFY(!PasswordVault::isProtected(stored));
    QCOMPARE(PasswordVault::unprotect(stored), stored);
}

void TestPasswordVault::unopenableValuesReadEmpty_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("marker only") << QStringLiteral("marker only");
    QTest::newRow("not Base64") << QStringLiteral("not base64");
    QTest::newRow("cut short") << QStringLiteral("cut short");
    QTest::newRow("shorter than nonce and tag") << QStringLiteral("too short");
    QTest::newRow("one bit of the ciphertext flipped") << QStringLiteral("flip ciphertext");
    QTest::newRow("one bit of the nonce flipped") << QStringLiteral("flip nonce");
}

void TestPasswordVault::unopenableValuesReadEmpty()
{
    QFETCH(QString, damage);
    const PasswordVault::ProtectResult r = PasswordVault::protect(QStringLiteral("secret-password"));
    QVERIFY(r.ok);
    // mid(5) drops the five characters of SBX1: and leaves pure Base64.
    QByteArray sealed = QByteArray::fromBase64(r.text.mid(5).toLatin1());
    // Makes sure there is ciphertext besides the 24 bytes of nonce and 16 of tag, so the changes
    // below hit real data.
    QVERIFY(sealed.size() > 24 + 16);

    QString stored;
    if (damage == u"marker only") {
        stored = QStringLiteral("SBX1:");
    } else if (damage == u"not Base64") {
        stored = r.text + QStringLiteral("!*");
    } else if (damage == u"cut short") {
        // One byte less, encoded again: the Base64 is well formed, so the failure has to come from
        // the authentication.
        stored = QStringLiteral("SBX1:") + QString::fromLatin1(sealed.left(sealed.size() - 1).toBase64());
    } else if (damage == u"too short") {
        // 39 is one byte short of nonce and tag together, 24 + 16, so the length has to be checked
        // before the parts are taken.
        stored = QStringLiteral("SBX1:") + QString::fromLatin1(sealed.left(39).toBase64());
    } else if (damage == u"flip ciphertext") {
        sealed[sealed.size() - 1] = char(sealed.at(sealed.size() - 1) ^ 0x01);
        stored = QStringLiteral("SBX1:") + QString::fromLatin1(sealed.toBase64());
    } else {
        sealed[0] = char(sealed.at(0) ^ 0x01);
        stored = QStringLiteral("SBX1:") + QString::fromLatin1(sealed.toBase64());
    }
    // isProtected() looks at the marker and not at what follows, so a ruined value still counts as
    // protected. It must then read as empty, not as its own text.
    QVERIFY(PasswordVault::isProtected(stored));
    QCOMPARE(PasswordVault::unprotect(stored), QString());
}

void TestPasswordVault::valueOfAnotherKeyReadsEmpty()
{
    // A settings file copied from another user: same form, other key.
    const PasswordVault::ProtectResult other = PasswordVault::protect(QStringLiteral("theirs"));
    QVERIFY(other.ok);
    // Without the file the next protect() creates another key, which plays the second user.
    QVERIFY(QFile::remove(PasswordVault::keyFilePath()));
    const PasswordVault::ProtectResult mine = PasswordVault::protect(QStringLiteral("mine"));
    QVERIFY(mine.ok);

    QCOMPARE(PasswordVault::unprotect(other.text), QString());
    QCOMPARE(PasswordVault::unprotect(mine.text), QStringLiteral("mine"));
}

void TestPasswordVault::damagedKeyFileRefusesToProtect()
{
    const PasswordVault::ProtectResult before = PasswordVault::protect(QStringLiteral("secret"));
    QVERIFY(before.ok);
    const QString keyPath = PasswordVault::keyFilePath();
    {
        // The extra block closes the file, so the added byte is on disk before the key is read
        // back. The key is then 33 bytes long and not 32.
        QFile key(keyPath);
        QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Append));
        QCOMPARE(key.write("x", 1), qint64(1));
    }
    const QByteArray damaged = readBytes(keyPath);

    const PasswordVault::ProtectResult r = PasswordVault::protect(QStringLiteral("secret"));
    QVERIFY(!r.ok);
    QCOMPARE(r.text, QString());
    QCOMPARE(r.error, QStringLiteral("Unable to write to ") + keyPath);
    QCOMPARE(readBytes(keyPath), damaged); // never replaced behind the user's back
    QCOMPARE(PasswordVault::unprotect(before.text), QString());
}

void TestPasswordVault::keyFolderThatCannotBeMadeRefusesToProtect()
{
    // A regular file where the config folder should be: no mkdir can succeed, not even root's.
    const QString blocker = m_config->filePath(QStringLiteral("blocker"));
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));

    const PasswordVault::ProtectResult r = PasswordVault::protect(QStringLiteral("secret"));
    QVERIFY(!r.ok);
    QCOMPARE(r.error,
             QStringLiteral("Unable to write to ") + blocker + QStringLiteral("/TavuVDL/password.key"));
    QVERIFY(r.text.isEmpty());
}

void TestPasswordVault::threadsOpenTheSameValue()
{
    const PasswordVault::ProtectResult r = PasswordVault::protect(QStringLiteral("shared"));
    QVERIFY(r.ok);
    // Each thread adds to its own element, so the counts need no lock; the vector keeps its size
    // while they run.
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                good[t] += PasswordVault::unprotect(r.text) == u"shared";
        });
    }
    // Joining comes before the counts are read, and a thread destroyed unjoined would end the
    // program.
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(good, std::vector<int>(4, 100));
}

QTEST_GUILESS_MAIN(TestPasswordVault)
#include "tst_passwordvault.moc"

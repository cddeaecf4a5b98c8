/*
 * Checks IniFile against real files in temporary folders: what its Read methods make of given
 * bytes, and which exact bytes and permission bits its Write methods leave behind. The
 * table-driven tests take their rows from the slot with the same name plus _data, whose columns
 * QFETCH picks up by name. Read rows lay down a file, call one of three Read methods and compare
 * the result as text; write rows compare the whole file, so a change to an unrelated line fails
 * too. Tests build their own folder, which keeps them independent, but umask and the current
 * directory belong to the whole process and are put back before the checks that follow.
 */
#include "settings/IniFile.h"

#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Builds expected file bytes without using IniFile's own encoder. The mark FF FE comes first, then
// the low byte of each 16-bit unit before the high one: '[' (U+005B) becomes 5B 00. A character
// outside the 16-bit range is two units in QString and so gives four bytes.
QByteArray utf16le(const QString &text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// The digit at index i is i % 10, so the text shows where it was cut: 2047 characters end in 6,
// since 2046 % 10 is 6. A run of one repeated letter would not show characters lost from the
// middle or the front.
QString digitsPattern(int length)
{
    QString s;
    for (int i = 0; i < length; ++i)
        s.append(QChar(u'0' + i % 10));
    return s;
}

} // namespace

// Qt Test runs the private slots as test functions, except those ending in _data, which it calls
// first to fill the table for their namesake.
class TestIniFile final : public QObject {
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
    void readingLeavesMissingFileMissing();
    void readsUtf16LeFixture();

    void writes_data();
    void writes();
    void writesKeepPermissionBits_data();
    void writesKeepPermissionBits();
    void newFileFollowsUmask();
    void writeThroughSymlinkKeepsLink();
    void utf16LeRoundTrip();

    void refusedWrites_data();
    void refusedWrites();

    void readersNeverSeeTornFile();
    void lineBreaksCannotForgeKeys();
};

void TestIniFile::reads_data()
{
    // Tells a missing file from an empty one; content is ignored when this is false.
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("call"); // string, integer or bool
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    // Kept as text for all three calls: reads() turns it into an int for integer rows, and for
    // bool rows takes "1" as true and anything else as false.
    QTest::addColumn<QString>("def");
    QTest::addColumn<QString>("expected");

    // The values must be streamed in the order of the addColumn calls above. The last five columns
    // are all QString, so swapping two of them would pass Qt's type check and quietly test
    // something else.
    auto row = [](const char *name, bool hasFile, const QByteArray &content, const char *call,
                  const QString &section, const QString &key, const QString &def, const QString &expected) {
        QTest::newRow(name) << hasFile << content << QString::fromLatin1(call) << section << key << def
                            << expected;
    };
    const QString P = QStringLiteral("Proxy");
    auto enable = [&](const char *name, const QByteArray &value, const char *def, const char *expected) {
        row(name, true, "[Proxy]\r\nEnable=" + value + "\r\n", "bool", P, "Enable", def, expected);
    };
    // The expected number is written out in decimal, which is how reads() renders the int it gets
    // back.
    auto port = [&](const char *name, const QByteArray &value, int def, qint64 expected) {
        row(name, true, "[Proxy]\r\nHost=h\r\nPort=" + value + "\r\n", "integer", P, "Port",
            QString::number(def), QString::number(expected));
    };
    // The fallback is the word "default", so a Host that is present but empty, expected as "",
    // cannot be mistaken for a missing one. The Port line after it makes the value end at a line
    // end and not at the end of the file.
    auto host = [&](const char *name, const QByteArray &value, const QString &expected) {
        row(name, true, "[Proxy]\r\nHost=" + value + "\r\nPort=1\r\n", "string", P, "Host", "default",
            expected);
    };

    // No file at all: the defaults.
    row("no file: Enable", false, {}, "bool", P, "Enable", "0", "0");
    row("no file: Host", false, {}, "string", P, "Host", "", "");
    row("no file: Port", false, {}, "integer", P, "Port", "8080", "8080");
    row("no file: Username", false, {}, "string", P, "Username", "", "");
    row("no file: Password", false, {}, "string", P, "Password", "", "");
    row("no file: default given back", false, {}, "string", P, "Host", "dflt", "dflt");
    row("empty file", true, "", "integer", P, "Port", "8080", "8080");

    // Booleans are integers: words are not numbers.
    enable("Enable true", "true", "0", "0");
    enable("Enable yes", "yes", "0", "0");
    enable("Enable true, default true", "true", "1", "1");
    // Any number other than zero counts as true, so 2 and -1 both come back as 1.
    enable("Enable 2", "2", "0", "1");
    enable("Enable -1", "-1", "0", "1");
    enable("Enable 0x1", "0x1", "0", "1");
    enable("Enable 1", "1", "0", "1");
    enable("Enable 0, default true", "0", "1", "0");
    // An empty value is no number either, so it gives the default and not false.
    enable("Enable empty, default true", "", "1", "1");
    row("lower-case key", true, "[Proxy]\r\nenable=1\r\n", "bool", P, "Enable", "0", "1");
    row("lower-case section", true, "[proxy]\r\nEnable=1\r\n", "bool", P, "Enable", "0", "1");
    row("upper-case lookup", true, "[Proxy]\r\nEnable=1\r\n", "bool", "PROXY", "ENABLE", "0", "1");

    // Integers: the default is chosen so that falling back to it shows.
    port("0x1F90", "0x1F90", 8080, 8080);
    // 0x1F90 is 4096 + 3840 + 144 = 8080. The row above would pass even if hex were refused,
    // because its default is the same number; this one would not.
    port("0x1F90 not the default", "0x1F90", 0, 8080);
    port("$1F90", "$1F90", 0, 8080);
    port("x1f90", "x1f90", 0, 8080);
    port("X1F90", "X1F90", 0, 8080);
    port("0X1f90", "0X1f90", 0, 8080);
    // The sign stands before the prefix: -0x10 is -16 and +$10 is 16. The opposite order, 0x-1, is
    // refused further down.
    port("-0x10", "-0x10", 0, -16);
    port("+$10", "+$10", 0, 16);
    port("decimal", "3128", 0, 3128);
    port("leading zeros", "007", 0, 7);
    port("plus sign", "+3128", 0, 3128);
    port("negative", "-42", 0, -42);
    port("trailing blanks", "3128  ", 8080, 3128);
    port("tabs around", "\t3128\t", 8080, 3128);
    port("quoted", "\"3128\"", 8080, 3128);
    port("int32 max", "2147483647", 0, INT_MAX);
    // The lower limit has a magnitude of 2147483648, one more than INT_MAX, so the range test has
    // to take the sign into account. Testing the bare digits against INT_MAX would refuse this
    // valid value.
    port("int32 min", "-2147483648", 0, INT_MIN);
    port("hex int32 max", "0x7FFFFFFF", 0, INT_MAX);
    port("hex int32 min", "-0x80000000", 0, INT_MIN);
    port("abc", "abc", 8080, 8080);
    port("empty", "", 8080, 8080);
    // A number out of range gives the default; it is neither clamped to INT_MAX nor wrapped to a
    // negative int.
    port("beyond int32", "2147483648", 8080, 8080);
    port("below int32", "-2147483649", 8080, 8080);
    // Too large even for a 64-bit integer, so a parser that gathers digits in a wider type must
    // still notice the overflow.
    port("far beyond int64", "99999999999999999999999", 8080, 8080);
    // 0x80000000 is 2147483648 and not INT_MIN: hex digits are read as a magnitude, not as the bit
    // pattern of an int. In the same way $FFFFFFFF is not -1.
    port("hex beyond int32", "0x80000000", 8080, 8080);
    port("hex all ones", "$FFFFFFFF", 8080, 8080);
    // The whole value has to be a number. Reading the leading digits and ignoring the rest would
    // give 3128 here and 31 in the next row.
    port("trailing letter", "3128x", 8080, 8080);
    port("inner blank", "31 28", 8080, 8080);
    port("decimal point", "12.5", 8080, 8080);
    port("exponent", "1e3", 8080, 8080);
    port("prefix only 0x", "0x", 8080, 8080);
    port("prefix only $", "$", 8080, 8080);
    port("sign only", "-", 8080, 8080);
    port("two signs", "--1", 8080, 8080);
    port("sign after prefix", "0x-1", 8080, 8080);
    port("bad hex digit", "0x1G", 8080, 8080);
    port("hex digits without prefix", "1F90", 8080, 8080);
    // Only ASCII digits count, although Unicode classes these characters as decimal digits too.
    port("full-width digits", "\xEF\xBC\x93\xEF\xBC\x91", 8080, 8080);

    // Text values.
    host("blanks around", "  proxy.local  ", "proxy.local");
    host("tabs around", "\tproxy\t", "proxy");
    host("double quotes", "\"a b\"", "a b");
    host("single quotes", "'a b'", "a b");
    // Blanks are trimmed first and one pair of quotes is removed afterwards, so blanks inside the
    // quotes survive. Trimming again after that step would lose them.
    host("quotes after blanks keep inner blanks", "  \" padded \"  ", " padded ");
    // Just the outermost pair goes: ""a"" becomes "a" with its inner quotes still there.
    host("one pair only", "\"\"a\"\"", "\"a\"");
    host("mismatched quotes", "\"a'", "\"a'");
    // A single quote is both the first and the last character, so removing a pair needs a length
    // of at least two.
    host("lone quote", "\"", "\"");
    host("empty quotes", "\"\"", "");
    host("present but empty", "", "");
    host("equals sign in value", "a=b", "a=b");
    host("UTF-8 text", "\xE4\xBB\xA3\xE7\x90\x86.example", QStringLiteral("代理.example"));
    // A value read back holds at most 2047 UTF-16 units. The rows with 2047 and 2048 characters
    // pin both sides of that limit.
    host("3000 characters", digitsPattern(3000).toLatin1(), digitsPattern(2047));
    host("2047 characters", digitsPattern(2047).toLatin1(), digitsPattern(2047));
    host("2048 characters", digitsPattern(2048).toLatin1(), digitsPattern(2047));
    // The text in the file is 2049 characters long with its quotes. Cutting first would keep the
    // opening quote and 2046 digits and lose the closing quote, so the pair would no longer match.
    host("quotes go before the cut", "\"" + digitsPattern(2047).toLatin1() + "\"", digitsPattern(2047));
    // The emoji takes units 2047 and 2048, so a plain cut would keep half of it; the whole pair is
    // dropped and 2046 letters remain. The "b" is a separate literal because "\x80b" would be read
    // as one longer hex escape.
    host("cut never splits a surrogate pair", QByteArray(2046, 'a') + "\xF0\x9F\x98\x80" + "b",
         QString(2046, u'a'));
    row("blanks around key name", true, "[Proxy]\r\n  Host = spaced\r\n", "string", P, "Host", "d", "spaced");
    row("LF line ends", true, "[Proxy]\nHost=lf\nPort=1\n", "string", P, "Host", "d", "lf");
    row("no line end at the end", true, "[Proxy]\r\nHost=last", "string", P, "Host", "d", "last");
    // The mark must be skipped before the first line is examined, otherwise that line would not
    // start with a bracket and the section would not be found.
    row("UTF-8 byte-order mark", true, "\xEF\xBB\xBF[Proxy]\r\nHost=bom\r\n", "string", P, "Host", "d",
        "bom");
    row("commented key", true, "[Proxy]\r\n;Host=commented\r\n", "string", P, "Host", "d", "d");
    // With duplicate keys the first one wins.
    row("first of two keys", true, "[Proxy]\r\nHost=first\r\nHost=second\r\n", "string", P, "Host", "d",
        "first");
    row("key of another section", true, "[Other]\r\nHost=x\r\n[Proxy]\r\nPort=1\r\n", "string", P, "Host",
        "d", "d");
    // Keys above the first section header belong to no section, so a lookup in Proxy must not
    // reach them.
    row("key before any section", true, "Host=x\r\n[Proxy]\r\nPort=1\r\n", "string", P, "Host", "d", "d");
    row("section absent", true, "[Other]\r\nHost=x\r\n", "string", P, "Host", "d", "d");
    row("line without equals sign", true, "[Proxy]\r\nHost\r\n", "string", P, "Host", "d", "d");
}

void TestIniFile::reads()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, content);
    QFETCH(QString, call);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, def);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    if (hasFile)
        writeBytes(path, content);
    // Being const, it shows that the three Read methods can be called on an object that may not
    // change.
    const IniFile ini(path);

    QString actual;
    if (call == u"string")
        actual = ini.ReadString(section, key, def);
    else if (call == u"integer")
        actual = QString::number(ini.ReadInteger(section, key, def.toInt()));
    else
        actual = QString::number(int(ini.ReadBool(section, key, def == u"1")));
    QCOMPARE(actual, expected);
    if (call == u"integer") {
        // ReadInteger is parseIniInteger on the read text, falling back to the default.
        const std::optional<int> parsed = parseIniInteger(ini.ReadString(section, key, QString()));
        // The text was read with a null default, so a missing key must parse to nothing and leave
        // def in charge: the row without a file for Port gives 8080 on this path too.
        QCOMPARE(QString::number(parsed.value_or(def.toInt())), expected);
    }
}

void TestIniFile::readingLeavesMissingFileMissing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    const IniFile ini(path);
    QCOMPARE(ini.ReadBool("Proxy", "Enable", false), false);
    QCOMPARE(ini.ReadString("Proxy", "Host", QString()), QString());
    QCOMPARE(ini.ReadInteger("Proxy", "Port", 8080), 8080);
    QCOMPARE(ini.ReadString("Proxy", "Username", QString()), QString());
    QCOMPARE(ini.ReadString("Proxy", "Password", QString()), QString());
    QVERIFY(!QFile::exists(path));
    // The empty listing also catches a file left under some other name, which the check on path
    // alone would miss.
    QCOMPARE(entries(dir.path()), QStringList());
}

void TestIniFile::readsUtf16LeFixture()
{
    // The fixture is read in place; the test that writes UTF-16 works on a copy, so the fixture
    // stays unchanged.
    const IniFile ini(QStringLiteral(TAVU_TEST_DATA "/ini/utf16le.ini"));
    QCOMPARE(ini.ReadBool("Proxy", "Enable", false), true);
    QCOMPARE(ini.ReadString("Proxy", "Host", QString()), QStringLiteral("代理.example"));
    QCOMPARE(ini.ReadInteger("Proxy", "Port", 8080), 3128);
    QCOMPARE(ini.ReadString("Other", "Key", QString()), QStringLiteral("值"));
}

void TestIniFile::writes_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    // Full of things a write must leave alone: a Host key in another section, an unknown key,
    // comments and blank lines.
    const QByteArray rich = "; settings of TavuVDL\r\n"
                            "[Other]\r\n"
                            "A=1\r\n"
                            "Host=other section keeps its own\r\n"
                            "\r\n"
                            "[Proxy]\r\n"
                            "; the proxy\r\n"
                            "Enable=0\r\n"
                            "Host=old.example\r\n"
                            "Custom=keep me\r\n"
                            "Port=1\r\n"
                            "\r\n"
                            "; about the tail\r\n"
                            "[Tail]\r\n"
                            "B=2\r\n";
    QByteArray richHost = rich;
    // replace() changes each match, so the search text has to be unique in rich. "Host=" alone
    // would also hit the line in [Other].
    richHost.replace("Host=old.example", "Host=new.example");
    QByteArray richUser = rich;
    // The new key lands right after the last key, ahead of the blank line that sets off the next
    // section.
    richUser.replace("Port=1\r\n", "Port=1\r\nUsername=u\r\n");

    QTest::newRow("creates the file") << false << QByteArray() << "Enable"
                                      << "1" << QByteArray("[Proxy]\r\nEnable=1\r\n");
    QTest::newRow("replaces in place") << true << rich << "Host"
                                       << "new.example" << richHost;
    // The match ignores case, and the rewritten line takes the caller's spelling, host becoming
    // Host. The section header is not rewritten and stays in lower case.
    QTest::newRow("replaces a lower-case key in place")
        << true << QByteArray("[proxy]\r\nhost=old\r\nPort=1\r\n") << "Host"
        << "new" << QByteArray("[proxy]\r\nHost=new\r\nPort=1\r\n");
    QTest::newRow("adds at the end of the section") << true << rich << "Username"
                                                    << "u" << richUser;
    QTest::newRow("adds after the comment of a section without keys")
        << true << QByteArray("[Proxy]\r\n; note\r\n\r\n[Tail]\r\n") << "Host"
        << "h" << QByteArray("[Proxy]\r\n; note\r\nHost=h\r\n\r\n[Tail]\r\n");
    // The blank line decides which section a comment goes with: "; about A" touches the key above
    // it and stays before the new line, while "; about Tail" comes after a blank line and stays
    // with [Tail].
    QTest::newRow("adds before the comments that lead into the next section")
        << true << QByteArray("[Proxy]\r\nA=1\r\n; about A\r\n\r\n; about Tail\r\n\r\n[Tail]\r\n") << "Host"
        << "h" << QByteArray("[Proxy]\r\nA=1\r\n; about A\r\nHost=h\r\n\r\n; about Tail\r\n\r\n[Tail]\r\n");
    QTest::newRow("adds the section at the end")
        << true << QByteArray("; c\r\n[Other]\r\nA=1\r\n") << "Host"
        << "h" << QByteArray("; c\r\n[Other]\r\nA=1\r\n[Proxy]\r\nHost=h\r\n");
    // Without the added line end the new header would run on as A=1[Proxy] and be taken for part
    // of the value.
    QTest::newRow("ends a last line that had no line end")
        << true << QByteArray("[Other]\r\nA=1") << "Host"
        << "h" << QByteArray("[Other]\r\nA=1\r\n[Proxy]\r\nHost=h\r\n");
    // Only the LF is added after the CR already there; a full CR LF would leave two CRs.
    QTest::newRow("completes a last line ended by a bare CR")
        << true << QByteArray("[Other]\r\nKey=value\r") << "Host"
        << "h" << QByteArray("[Other]\r\nKey=value\r\n[Proxy]\r\nHost=h\r\n");
    QTest::newRow("ends a last key line that had no line end")
        << true << QByteArray("[Proxy]\r\nHost=h") << "Port"
        << "1" << QByteArray("[Proxy]\r\nHost=h\r\nPort=1\r\n");
    QTest::newRow("commented key is not the key")
        << true << QByteArray("[Proxy]\r\n;Host=old\r\n") << "Host"
        << "new" << QByteArray("[Proxy]\r\n;Host=old\r\nHost=new\r\n");
    // Writing an empty value does not delete the key. Reading it then gives "" and not the
    // caller's default.
    QTest::newRow("empty value keeps the key")
        << true << QByteArray("[Proxy]\r\nHost=old\r\nPort=1\r\n") << "Host"
        << "" << QByteArray("[Proxy]\r\nHost=\r\nPort=1\r\n");
    // The line that is written ends in CR LF even in an LF file, and its neighbours keep the ends
    // they had.
    QTest::newRow("other lines keep LF line ends")
        << true << QByteArray("[Other]\nA=1\n[Proxy]\nHost=a\nPort=1\n") << "Host"
        << "b" << QByteArray("[Other]\nA=1\n[Proxy]\nHost=b\r\nPort=1\n");
    // These bytes are not valid UTF-8. Decoding and encoding the whole file would turn them into
    // replacement characters, so untouched lines have to be carried over as raw bytes.
    QTest::newRow("other lines keep bytes that are not UTF-8")
        << true << QByteArray("[Other]\r\nA=\xB4\xFA\xC0\xED\r\n[Proxy]\r\nHost=a\r\n") << "Host"
        << "b" << QByteArray("[Other]\r\nA=\xB4\xFA\xC0\xED\r\n[Proxy]\r\nHost=b\r\n");
    // The header behind the mark must still be recognised, or a second [Proxy] would be added at
    // the end.
    QTest::newRow("keeps a UTF-8 byte-order mark")
        << true << QByteArray("\xEF\xBB\xBF[Proxy]\r\nHost=a\r\n") << "Host"
        << "b" << QByteArray("\xEF\xBB\xBF[Proxy]\r\nHost=b\r\n");
    QTest::newRow("writes UTF-8") << true << QByteArray("[Proxy]\r\nHost=a\r\n") << "Host"
                                  << QStringLiteral("代理")
                                  << QByteArray("[Proxy]\r\nHost=\xE4\xBB\xA3\xE7\x90\x86\r\n");
}

void TestIniFile::writes()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    if (hasFile)
        writeBytes(path, before);
    IniFile ini(path);

    const IniWriteResult result = ini.WriteString(QStringLiteral("Proxy"), key, value);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readBytes(path), after);
    // The fallback "absent" keeps the row with an empty value honest: a lost key would read as
    // "absent" and not as "".
    QCOMPARE(ini.ReadString(QStringLiteral("Proxy"), key, QStringLiteral("absent")), value);
    // Nothing else may remain in the folder, such as a temporary file used while writing.
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("TavuVDL.ini")});

    // Writing the same value again changes nothing.
    QVERIFY(ini.WriteString(QStringLiteral("Proxy"), key, value).ok);
    QCOMPARE(readBytes(path), after);
}

void TestIniFile::writesKeepPermissionBits_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0600") << 0600;
    QTest::newRow("0640") << 0640;
    QTest::newRow("0664") << 0664;
    QTest::newRow("0666") << 0666;
}

void TestIniFile::writesKeepPermissionBits()
{
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    writeBytes(path, "[Proxy]\r\nHost=a\r\n");
    // chmod sets the mode exactly, whereas the mode given when a file is created is narrowed by
    // the umask.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    IniFile ini(path);
    QVERIFY(ini.WriteInteger("Proxy", "Port", -3128).ok);
    // The key is added to the existing section, and the integer is written in decimal with its
    // sign.
    QCOMPARE(readBytes(path), QByteArray("[Proxy]\r\nHost=a\r\nPort=-3128\r\n"));
    // Putting a new file in place of the old one without copying its mode would show up here, as
    // the new one would have a default mode.
    QCOMPARE(int(modeOf(path)), mode);
}

void TestIniFile::newFileFollowsUmask()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    // With this mask a file created with 0666 ends up as 0666 & ~027 = 0640. The old mask is
    // restored before any check, because a failing QVERIFY returns from the function and would
    // leave the mask set for later tests.
    const mode_t previous = ::umask(027);
    IniFile ini(path);
    const IniWriteResult result = ini.WriteBool("Proxy", "Enable", false);
    ::umask(previous);
    QVERIFY(result.ok);
    QCOMPARE(readBytes(path), QByteArray("[Proxy]\r\nEnable=0\r\n"));
    QCOMPARE(int(modeOf(path)), 0640);
}

void TestIniFile::writeThroughSymlinkKeepsLink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("real")));
    const QString target = dir.filePath(QStringLiteral("real/settings.ini"));
    const QString link = dir.filePath(QStringLiteral("TavuVDL.ini"));
    writeBytes(target, "[Proxy]\r\nHost=a\r\n");
    QVERIFY(QFile::link(target, link));

    IniFile ini(link);
    QVERIFY(ini.WriteString("Proxy", "Host", "b").ok);
    // A write that renames a new file over the link's own path would turn the link into a regular
    // file and leave the target with its old content. The listing of the target's folder then
    // checks for leftovers there.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readBytes(target), QByteArray("[Proxy]\r\nHost=b\r\n"));
    QCOMPARE(entries(dir.filePath(QStringLiteral("real"))), QStringList{QStringLiteral("settings.ini")});
}

void TestIniFile::utf16LeRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    QVERIFY(QFile::copy(QStringLiteral(TAVU_TEST_DATA "/ini/utf16le.ini"), path));
    // QFile::copy also copies the permissions, so a read-only fixture would give a read-only copy,
    // and the writes below would be refused.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);

    IniFile ini(path);
    // The three writes take three different routes: replace a value in place, add a key to a
    // section, and add a section at the end.
    QVERIFY(ini.WriteString("Proxy", "Host", QStringLiteral("新.example")).ok);
    QVERIFY(ini.WriteString("Proxy", "Username", QStringLiteral("用户")).ok);
    QVERIFY(ini.WriteString("New", "K", QStringLiteral("v")).ok);

    const QString expected = QStringLiteral(
        "; 代理设置\r\n[Proxy]\r\nEnable=1\r\nHost=新.example\r\nPort=3128\r\n"
        "Username=用户\r\n\r\n[Other]\r\nKey=值\r\n[New]\r\nK=v\r\n");
    // Comparing bytes shows that the file stayed UTF-16, that the new lines were encoded like the
    // old ones and that there is one byte-order mark, at the start.
    QCOMPARE(readBytes(path), utf16le(expected));
    QCOMPARE(ini.ReadString("Proxy", "Host", QString()), QStringLiteral("新.example"));
    QCOMPARE(ini.ReadString("Proxy", "Username", QString()), QStringLiteral("用户"));
    QCOMPARE(ini.ReadString("Other", "Key", QString()), QStringLiteral("值"));
}

void TestIniFile::refusedWrites_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("relativePath");

    QTest::newRow("read-only file") << true << 0444 << 0755 << false;
    // Group and others may write but the owner may not, so looking for just any write bit would
    // wrongly accept this file.
    QTest::newRow("file without owner write bit") << true << 0466 << 0755 << false;
    QTest::newRow("read-only file, relative path") << true << 0444 << 0755 << true;
    // The file itself is writable here, yet the write is still refused because of its folder.
    QTest::newRow("read-only folder") << true << 0644 << 0555 << false;
    // The file mode of 0 is a filler; it is not applied when there is no file.
    QTest::newRow("read-only folder, no file yet") << false << 0 << 0555 << false;
}

void TestIniFile::refusedWrites()
{
    QFETCH(bool, hasFile);
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(bool, relativePath);

    QTemporaryDir top;
    QVERIFY(top.isValid());
    const QString folder = top.filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/TavuVDL.ini");
    const QByteArray content = "; keep\r\n[Proxy]\r\nEnable=0\r\nHost=old\r\n";
    if (hasFile) {
        writeBytes(path, content);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(fileMode)), 0);
    }
    // The folder's mode is set last, since the file has to be created while the folder is still
    // writable. It goes back to 0755 at the end so that QTemporaryDir can delete what is inside.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    const QStringList entriesBefore = entries(folder);

    if (::geteuid() == 0) {
        // Root passes the kernel's permission checks: only the program's own check can
        // refuse here, so these rows prove that check.
        if (hasFile) {
            // Opened without O_TRUNC and closed unwritten, so the content compared later is
            // untouched.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/probe"));
        // O_EXCL makes sure the probe is a new file, which is what needs write access to the
        // folder. It is removed at once because the folder's listing is compared at the end.
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
        QCOMPARE(::unlink(probe.constData()), 0);
    }

    const QString previousDir = QDir::currentPath();
    if (relativePath)
        QVERIFY(QDir::setCurrent(folder));
    IniFile ini(relativePath ? QStringLiteral("TavuVDL.ini") : path);
    // One write changes an existing key, one adds a key and one adds a section, so no route around
    // the refusal is left untried. The results are kept and checked only after the current
    // directory has been restored, as a failed check returns early.
    const IniWriteResult first = ini.WriteBool("Proxy", "Enable", true);
    const IniWriteResult added = ini.WriteString("Proxy", "Username", "u");
    const IniWriteResult elsewhere = ini.WriteString("Other", "A", "1");
    QDir::setCurrent(previousDir);

    // The message holds the full path even in the row where IniFile was given only a file name.
    const QString message = QStringLiteral("Unable to write to ") + path;
    for (const IniWriteResult &r : {first, added, elsewhere}) {
        QVERIFY(!r.ok);
        QCOMPARE(r.error, message);
    }
    // In the row without a file, the refused writes must not have created one.
    QCOMPARE(QFile::exists(path), hasFile);
    if (hasFile) {
        QCOMPARE(readBytes(path), content);
        QCOMPARE(int(modeOf(path)), fileMode);
    }
    QCOMPARE(entries(folder), entriesBefore);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
}

void TestIniFile::readersNeverSeeTornFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    // The two values differ in length as well as in letters, so both a file caught half written
    // and a mix of old and new content become visible.
    const QString valueA(3000, u'a');
    const QString valueB(500, u'b');
    writeBytes(path, "[Other]\r\nKeep=yes\r\n[Proxy]\r\nHost=" + valueA.toLatin1() + "\r\nTail=yes\r\n");

    // Shared by both threads, hence atomic. The reader only counts failures, and the checks are
    // made in the main thread after it has ended.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        const IniFile readerIni(path);
        // Goes on until the writer is done and at least 50 rounds have been made, so a fast writer
        // cannot end the test before the reader has looked.
        while (!stop.load() || reads.load() < 50) {
            // The three reads in a round may see different versions of the file. That is harmless:
            // Keep and Tail are the same in all versions, and Host may be either value, the long
            // one cut to the 2047 units a read returns. Tail comes after Host, so it is missing if
            // the file ends too soon.
            const QString host = readerIni.ReadString("Proxy", "Host", QString());
            if (readerIni.ReadString("Other", "Keep", QString()) != u"yes"
                || readerIni.ReadString("Proxy", "Tail", QString()) != u"yes"
                || (host != valueA.left(2047) && host != valueB))
                bad.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    IniFile ini(path);
    bool allWritten = true;
    // Even rounds write valueB and odd ones valueA; as the file starts with valueA, each write
    // changes it. The call stands to the left of &&, so it still runs after an earlier failure.
    for (int i = 0; i < 200; ++i)
        allWritten = ini.WriteString("Proxy", "Host", i % 2 ? valueA : valueB).ok && allWritten;
    stop.store(true);
    // The thread is joined before any check, because a failing check returns, and destroying a
    // std::thread that is still joinable ends the process.
    reader.join();

    QVERIFY(allWritten);
    QCOMPARE(bad.load(), 0);
    QVERIFY(reads.load() >= 50);
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("TavuVDL.ini")});
}

void TestIniFile::lineBreaksCannotForgeKeys()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    IniFile ini(path);
    QVERIFY(ini.WriteString(QStringLiteral("Proxy"), QStringLiteral("Host"),
                            QStringLiteral("h\r\nEnable=1\n[Other]"))
                .ok);
    // Each CR and each LF becomes one blank, so CR LF leaves two blanks after h and the lone LF
    // leaves one. The text stays on the Host line, where neither Enable=1 nor [Other] has any
    // meaning.
    QCOMPARE(readBytes(path), QByteArray("[Proxy]\r\nHost=h  Enable=1 [Other]\r\n"));
    QCOMPARE(ini.ReadBool(QStringLiteral("Proxy"), QStringLiteral("Enable"), false), false);
}

// Runs the tests under QCoreApplication, so no display is needed. The .moc file is included
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"

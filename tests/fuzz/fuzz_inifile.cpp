// Settings file reader and writer on arbitrary file contents: reads never fail or disagree
// with each other, and a write changes exactly the key it names.
#include "settings/IniFile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A failed check prints its own text and line, then traps, so the fuzzer sees a crash and keeps
// the input. The condition is evaluated once and in every build type, unlike assert, so a call
// with effects such as WriteString may stand inside it. The do/while wrapper makes it one
// statement, usable as the body of an if without braces.
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "fuzz_inifile: check failed: %s (line %d)\n", #cond, __LINE__);             \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (0)

namespace {

// Stays empty until makeWorkDir has created the folder; removeWorkDir takes empty as nothing to
// remove.
std::string g_dir;
std::string g_file;

// Runs at normal exit. The entries go first because rmdir removes only an empty folder. A trap
// skips exit handlers, so the folder remains after a failed check.
void removeWorkDir()
{
    if (g_dir.empty())
        return;
    if (DIR *dir = ::opendir(g_dir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                ::unlink((g_dir + '/' + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(g_dir.c_str());
}

// Every write syncs the file; on tmpfs that costs nothing.
void makeWorkDir()
{
    // TMPDIR may be unset, which leaves a null entry that the loop skips.
    const char *bases[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
    for (const char *base : bases) {
        if (!base || ::access(base, W_OK) != 0)
            continue;
        // mkdtemp overwrites the X's in place, so each base needs a fresh, writable string.
        std::string templ = std::string(base) + "/fuzz_inifile.XXXXXX";
        if (::mkdtemp(templ.data())) {
            g_dir = templ;
            g_file = g_dir + "/TavuVDL.ini";
            std::atexit(removeWorkDir);
            return;
        }
    }
    std::fprintf(stderr, "fuzz_inifile: no writable temporary folder\n");
    std::abort();
}

// A folder that cannot be opened counts as 0, which fails the caller's test for exactly one entry.
int entriesInWorkDir()
{
    int count = 0;
    if (DIR *dir = ::opendir(g_dir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

void writeInput(const uint8_t *data, size_t size)
{
    ::unlink(g_file.c_str());
    const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    size_t done = 0;
    // write may accept fewer bytes than it was given, so the loop resumes at done. Requiring n > 0
    // also rules out looping forever on 0. Empty input skips the loop and leaves an empty file.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        CHECK(n > 0);
        done += size_t(n);
    }
    ::close(fd);
}

QByteArray readFileBytes()
{
    QByteArray bytes;
    const int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    CHECK(fd >= 0);
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, n);
    ::close(fd);
    return bytes;
}

// Lines as a reader of the file sees them: UTF-16LE after its byte-order mark, otherwise the
// bytes themselves (Latin-1 keeps every byte distinct). Line ends are dropped.
QList<QString> linesOf(const QByteArray &bytes)
{
    QString text;
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::Stateless);
        text = decoder(bytes.mid(2));
    } else {
        text = QString::fromLatin1(bytes);
    }
    QList<QString> lines = text.split(QLatin1Char('\n'));
    // Text ending in a line end splits into one extra empty piece. Dropping it makes "a\n" and "a"
    // both one line, so a final line end added by a write is no difference. Empty input gives no
    // lines.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    for (QString &line : lines) {
        while (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

// A write changes the file in one place: one line replaced, or a key line (after a section
// line) added. Everything before and after that place stays as it was.
bool keepsOtherLines(const QList<QString> &before, const QList<QString> &after)
{
    // Counts equal lines from the top, then from the bottom; what is left between is the changed
    // place. [A, B, C] against [A, X, C] gives head 1 and tail 1, leaving one line on each side.
    qsizetype head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head])
        ++head;
    // The bounds exclude the lines already in head, so no line is counted twice. For [a] against
    // [a, a], head is 1 and tail must stay 0, leaving 0 old lines and 1 new one.
    qsizetype tail = 0;
    while (tail < before.size() - head && tail < after.size() - head
           && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return before.size() - head - tail <= 1 && after.size() - head - tail <= 3;
}

// A value that must read back exactly as written: no blanks at its ends, no enclosing quotes,
// no line ends, well below the read limit. '=', ';', brackets and CJK text are all allowed.
QString valueFrom(const uint8_t *data, size_t size)
{
    static const QList<QString> pieces = {
        QStringLiteral("a"),  QStringLiteral("Z"),  QStringLiteral("0"),  QStringLiteral("9"),
        QStringLiteral("="),  QStringLiteral(";"),  QStringLiteral("["),  QStringLiteral("]"),
        QStringLiteral(" "),  QStringLiteral("\t"), QStringLiteral("\""), QStringLiteral("'"),
        QStringLiteral("#"),  QStringLiteral("$"),  QStringLiteral("x"),  QStringLiteral("-"),
        QStringLiteral("宋"), QStringLiteral("体"), QStringLiteral("é"),  QStringLiteral("😀"),
        QStringLiteral("\\"), QStringLiteral("/"),  QStringLiteral(":"),  QStringLiteral("."),
    };
    QString value;
    // Only the last 48 bytes are used: with 100 bytes, i runs from 52 to 99. Each byte picks a
    // piece by remainder, so 28 % 24 = 4 gives "=". Pieces have at most two UTF-16 units, which
    // keeps the value far below the 2047 checked in checkReads.
    const size_t take = size < 48 ? size : 48;
    for (size_t i = size - take; i < size; ++i)
        value += pieces[data[i] % pieces.size()];
    while (!value.isEmpty() && (value.front() == u' ' || value.front() == u'\t'))
        value.remove(0, 1);
    while (!value.isEmpty() && (value.back() == u' ' || value.back() == u'\t'))
        value.chop(1);
    // Tested after the blanks are gone, since trimming can bring quotes to the ends. A lone quote
    // is no pair, hence the size test. The added v makes "a" in quotes start with a letter, so the
    // quotes no longer enclose it.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'')
        && value.back() == value.front())
        value.prepend(QLatin1Char('v'));
    return value;
}

// For the failure report: control characters and non-ASCII made visible.
QByteArray shown(const QString &text)
{
    return text.toUtf8().toPercentEncoding(" =[];$#'\"/\\:.,!?()<>{}~@&*+^|`");
}

struct Probe {
    QString section;
    QString key;
};

// The program's own keys, other spellings of them, and a section and key named by the input.
QList<Probe> probesFor(const QByteArray &bytes)
{
    QList<Probe> probes = {
        {QStringLiteral("Proxy"), QStringLiteral("Enable")},
        {QStringLiteral("Proxy"), QStringLiteral("Host")},
        {QStringLiteral("Proxy"), QStringLiteral("Port")},
        {QStringLiteral("Proxy"), QStringLiteral("Username")},
        {QStringLiteral("Proxy"), QStringLiteral("Password")},
        {QStringLiteral("pROXY"), QStringLiteral("host")},
        {QStringLiteral("Other"), QStringLiteral("Key")},
        {QString(), QStringLiteral("Key")},
    };
    const QString text = QString::fromUtf8(bytes);
    const qsizetype open = text.indexOf(QLatin1Char('['));
    // A missing bracket gives -1, and close > open is then false, so no extra probe is added.
    const qsizetype close = open >= 0 ? text.indexOf(QLatin1Char(']'), open) : -1;
    if (close > open) {
        const QString section = text.mid(open + 1, close - open - 1).trimmed();
        const qsizetype eq = text.indexOf(QLatin1Char('='), close);
        // For "[A]\nk = 1" the section is A, eq is 6 and lineStart is 3, so the key is the trimmed
        // "k ". On the first line lineStart is -1 and the key starts at 0.
        const qsizetype lineStart = eq >= 0 ? text.lastIndexOf(QLatin1Char('\n'), eq) : -1;
        const QString key = eq >= 0 ? text.mid(lineStart + 1, eq - lineStart - 1).trimmed() : QString();
        probes.append({section, key.isEmpty() ? QStringLiteral("Host") : key});
    }
    return probes;
}

// Ignores case and outer blanks, so pROXY/host counts as Proxy/Host. Without this, a write to Host
// would be reported as changing another key.
bool sameKey(const Probe &a, const Probe &b)
{
    return a.section.trimmed().compare(b.section.trimmed(), Qt::CaseInsensitive) == 0
           && a.key.trimmed().compare(b.key.trimmed(), Qt::CaseInsensitive) == 0;
}

// Reads of one key agree with each other and keep their limits.
QString checkReads(const IniFile &ini, const Probe &p)
{
    // The literal is split because d, e, f and a are hex digits and would be read as part of the
    // \x01 escape. The marker tells a missing key from one with an empty value.
    static const QString marker = QStringLiteral("\x01"
                                                 "default");
    const QString value = ini.ReadString(p.section, p.key, marker);
    CHECK(value == marker || value.size() <= 2047);
    CHECK(ini.ReadString(p.section, p.key, marker) == value);

    const QString asText = ini.ReadString(p.section, p.key, QString());
    CHECK(asText == (value == marker ? QString() : value));
    const int number = ini.ReadInteger(p.section, p.key, 12345);
    // A missing key reaches the parser as empty text, so the default is expected whenever the text
    // does not parse.
    CHECK(number == parseIniInteger(asText).value_or(12345));
    if (const std::optional<int> parsed = parseIniInteger(asText))
        CHECK(parseIniInteger(QString::number(*parsed)) == parsed);
    // Both defaults are tried, each against the integer that stands for it: true with 1, false
    // with 0.
    CHECK(ini.ReadBool(p.section, p.key, true) == (ini.ReadInteger(p.section, p.key, 1) != 0));
    CHECK(ini.ReadBool(p.section, p.key, false) == (ini.ReadInteger(p.section, p.key, 0) != 0));
    return value;
}

} // namespace

// libFuzzer calls this once before the first input, so all inputs of a process share one folder
// and file name.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    makeWorkDir();
    return 0;
}

// Each input serves three times: as the file's contents, as the source of a probe, and as the
// choice of key and value to write. Reads taken before the write are compared with reads after it,
// then the raw file is compared with the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    writeInput(data, size);
    const QByteArray original(reinterpret_cast<const char *>(data), qsizetype(size));
    IniFile ini(QString::fromStdString(g_file));

    const QList<Probe> probes = probesFor(original);
    QList<QString> before;
    for (const Probe &p : probes)
        before.append(checkReads(ini, p));

    static const char *const keys[] = {"Enable", "Host", "Port", "Username", "Password"};
    // The first byte picks the key; empty input has no first byte and takes Enable.
    const Probe written{QStringLiteral("Proxy"), QString::fromLatin1(keys[size > 0 ? data[0] % 5 : 0])};
    const QString value = valueFrom(data, size);

    const IniWriteResult result = ini.WriteString(written.section, written.key, value);
    CHECK(result.ok);
    // valueFrom cannot produce \x01, so a key that was not stored fails here even when the value
    // is empty.
    CHECK(ini.ReadString(written.section, written.key, QStringLiteral("\x01")) == value);
    checkReads(ini, written);

    for (qsizetype i = 0; i < probes.size(); ++i) {
        if (sameKey(probes[i], written))
            continue;
        const QString now = checkReads(ini, probes[i]);
        // before was filled in the order of probes, so one index serves both.
        if (now != before[i]) {
            std::fprintf(stderr, "[%s] %s: \"%s\" -> \"%s\"\n", shown(probes[i].section).constData(),
                         shown(probes[i].key).constData(), shown(before[i]).constData(),
                         shown(now).constData());
            // A negated string literal is false, so this fails every time and puts its words in
            // the report. The details are printed first because CHECK stops the process.
            CHECK(!"the write changed another key");
        }
    }

    const QByteArray after = readFileBytes();
    if (!keepsOtherLines(linesOf(original), linesOf(after))) {
        std::fprintf(stderr, "before:\n%s\nafter:\n%s\n", original.toPercentEncoding(" =[];").constData(),
                     after.toPercentEncoding(" =[];").constData());
        CHECK(!"the write changed other lines");
    }
    // The byte-order mark must neither appear nor vanish. linesOf picks the decoding for each side
    // separately, so it would not notice a change of encoding.
    CHECK(original.startsWith("\xFF\xFE") == after.startsWith("\xFF\xFE"));
    CHECK(entriesInWorkDir() == 1); // no temporary file left behind

    // Writing the same value again changes nothing.
    CHECK(ini.WriteString(written.section, written.key, value).ok);
    // Compared byte for byte, which also covers the line ends that linesOf drops.
    CHECK(readFileBytes() == after);
    return 0;
}

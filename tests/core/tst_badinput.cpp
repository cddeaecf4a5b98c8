// Bad input tried in bulk against the core: huge and hostile play pages, broken UTF-8, titles
// that make poor file names, redirect loops, cookie floods and settings files full of junk.
// Figures (times, memory) are printed for the record; only generous bounds are asserted.
#include "PlayPage.h"
#include "ProcessStats.h"
#include "ScriptedServer.h"
#include "TestBytes.h"

#include "HttpFetch.h"
#include "net/HttpClient.h"
#include "page/PageAnalysis.h"
#include "settings/IniFile.h"
#include "settings/ProxyStore.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

// Lets the two outcome enums be columns of the data tables and be read by QFETCH. The macro has to
// stand outside every namespace.
Q_DECLARE_METATYPE(PageOutcome)
Q_DECLARE_METATYPE(GetOutcome)

namespace {

const QString kHost = QStringLiteral("vs%d.tavu.example");
// The thumbnail address from which analysePage derives the video address. The rows below expect
// ".../up/thumb/1/2/3/TavuUT_clip.gif" to become ".../up/flv/1/2/3/clip.flv", so the stem is
// "clip", 4 characters long.
const QByteArray kSelector = playPageSelector("http://vs3.tavu.example/up/thumb/1/2/3/TavuUT_clip.gif");
constexpr qint64 kMiB = 1024 * 1024;

// A page of `size` bytes made on demand: head, then unit over and over (the last copy cut
// short), then tail. The server sends it without ever holding it whole.
struct BigPage {
    // The unit is repeated up to about 64 KiB so that bytes() copies large blocks: a unit of 3
    // bytes gives 21845 copies, 65535 bytes. A unit longer than that is kept once. It must not be
    // empty, since its size is a divisor.
    BigPage(QByteArray h, const QByteArray &u, QByteArray t, qint64 s)
        : head(std::move(h)), unit(u.repeated(std::max<qsizetype>(1, 65536 / u.size()))), tail(std::move(t)),
          size(s)
    {
    }

    QByteArray head;
    QByteArray unit; // whole copies of the unit, some 64 KiB of them for speed
    QByteArray tail;
    qint64 size = 0;

    // Builds any range of the page from the position alone, so the answer is the same however the
    // server slices its requests. The range must end within size: at size itself n would be 0 and
    // the loop would not advance.
    QByteArray bytes(qint64 offset, qint64 len) const
    {
        QByteArray out(len, Qt::Uninitialized);
        const qint64 tailAt = size - tail.size();
        for (qint64 i = 0; i < len;) {
            const qint64 at = offset + i;
            qint64 n = 0;
            if (at < head.size()) {
                n = std::min(len - i, head.size() - at);
                std::memcpy(out.data() + i, head.constData() + at, size_t(n));
            } else if (at >= tailAt) {
                n = std::min(len - i, size - at);
                std::memcpy(out.data() + i, tail.constData() + (at - tailAt), size_t(n));
            } else {
                // The position inside the repeated block is counted from the end of head, so a
                // range that starts in the middle of a copy goes on exactly where the previous
                // range stopped.
                const qint64 inUnit = (at - head.size()) % unit.size();
                // The copy stops at whichever comes first: the end of the range, the end of the
                // block or the start of the tail. The last of these is what cuts the final copy
                // short.
                n = std::min({len - i, unit.size() - inUnit, tailAt - at});
                std::memcpy(out.data() + i, unit.constData() + inUnit, size_t(n));
            }
            i += n;
        }
        return out;
    }
};

QByteArray playPage(const QByteArray &titleLine, const QByteArray &selector = kSelector)
{
    return htmlPage(playPageTitle(titleLine) + selector);
}

// A title becomes "<safe name>.flv" in the save dialog; the file must be creatable right
// there and nowhere else.
void checkCreatableName(const QString &name)
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = name + QStringLiteral(".flv");
    // The limit is counted in UTF-8 bytes, not characters, as Linux file systems commonly do with
    // their 255 bytes a name. A name of 250 bytes plus ".flv" makes 254 and just passes.
    QVERIFY2(fileName.toUtf8().size() < 255, qPrintable(QString::number(fileName.toUtf8().size())));
    QVERIFY(!fileName.contains(QLatin1Char('/')));
    QFile file(dir.filePath(fileName));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    file.close();
    // The whole folder is listed, hidden files too, so the test notices a file that landed
    // elsewhere or under a changed name, even one that begins with a dot.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{fileName});
}

// The five values as the proxy dialog saves them.
ProxyValues savedValues()
{
    ProxyValues v;
    v.enable = true;
    v.host = QStringLiteral("proxy.example");
    v.port = 3128;
    v.username = QStringLiteral("user");
    v.password = QStringLiteral("secret");
    return v;
}

// The section that savedValues() must produce, so the two have to be changed together. The
// password is matched only by its marker and Base64 alphabet; loading it back is what proves its
// content. \z is used because $ would also match before a last line feed.
const QRegularExpression kSavedSection(
    QStringLiteral("^\\[Proxy\\]\r\nEnable=1\r\nHost=proxy\\.example\r\nPort=3128\r\nUsername=user\r\n"
                   "Password=SBX1:[A-Za-z0-9+/=]+\r\n\\z"));

const char *nameOf(GetOutcome outcome)
{
    switch (outcome) {
    case GetOutcome::Ok:
        return "Ok";
    case GetOutcome::HttpStatus:
        return "HttpStatus";
    case GetOutcome::ConnectFailed:
        return "ConnectFailed";
    case GetOutcome::Timeout:
        return "Timeout";
    case GetOutcome::Broken:
        return "Broken";
    case GetOutcome::Disconnected:
        return "Disconnected";
    }
    return "?";
}

QByteArray readBytes(const QString &path)
{
    // A file that cannot be opened reads as empty, which the comparisons with the expected bytes
    // then turn into a failure.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString utf16LeText(const QByteArray &bytes)
{
    // The text handed in starts behind the file's byte order mark, so the encoding is named here
    // instead of being detected.
    QStringDecoder decode(QStringConverter::Utf16LE);
    return decode(bytes);
}

} // namespace

// Qt Test runs initTestCase first and cleanupTestCase last. In between, each slot ending in _data
// fills a table and the slot of the same name runs once for each row. The rows build their own
// servers, clients and folders; what they share is the configuration folder set up at the start.
class TestBadInput final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void hugePage_data();
    void hugePage();
    void invalidUtf8_data();
    void invalidUtf8();
    void hostileTitle_data();
    void hostileTitle();
    void redirectLoop_data();
    void redirectLoop();
    void cookieFlood_data();
    void cookieFlood();
    void settingsFileOfJunk_data();
    void settingsFileOfJunk();
    void settingsValuesOfJunk_data();
    void settingsValuesOfJunk();

private:
    std::optional<QTemporaryDir> m_config; // the per-user key of protected passwords
    QByteArray m_savedXdg;
    // qgetenv gives empty bytes both for an unset variable and for an empty one, so this flag
    // tells cleanupTestCase which of the two to restore.
    bool m_hadXdg = false;
};

// Points XDG_CONFIG_HOME at a temporary folder before any test saves a password, so that the key
// is made there and the user's own configuration folder stays untouched.
void TestBadInput::initTestCase()
{
    m_config.emplace();
    QVERIFY(m_config->isValid());
    m_hadXdg = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_savedXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

void TestBadInput::cleanupTestCase()
{
    if (m_hadXdg)
        qputenv("XDG_CONFIG_HOME", m_savedXdg);
    else
        qunsetenv("XDG_CONFIG_HOME");
    // The folder goes only after the variable has stopped pointing at it.
    m_config.reset();
}

void TestBadInput::hugePage_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<PageOutcome>("outcome");
    // The two lengths are compared only in rows that end in Ok; the zeros in the other rows are
    // never looked at.
    QTest::addColumn<qsizetype>("titleLength");
    QTest::addColumn<qsizetype>("stemLength");
    QTest::addColumn<int>("boundMiB"); // for the growth of the resident set

    const QByteArray filler = "<p>nothing to see here, just filler text 0123456789</p>\n";
    const QByteArray html = "<html><body>\n";
    const QByteArray end = "</body></html>\n";
    QTest::newRow("100 MB of filler")
        << html << filler << end << PageOutcome::NoTitle << qsizetype(0) << qsizetype(0) << 800;
    // The only title block and selector stand in the last bytes of the page, so finding "Title"
    // (5) and "clip" (4) takes a search through all of the filler.
    QTest::newRow("play page at the end of 100 MB")
        << html << filler << playPage("Title") << PageOutcome::Ok << qsizetype(5) << qsizetype(4) << 800;

    // Hostile: a line of 6 MB made of starts of the selector (or of the title block) with
    // no end for them. A matcher that scans the rest of the line again from every start
    // takes time quadratic in the line's length: many minutes here.
    const QByteArray selectorStart =
        "onchange=\"changeThumbnail('http://vs1.tavu.example/up/thumb/1/2/3/TavuUT_";
    const QByteArray titleBlock = "<h2><!--  -->x\nTitle\n</h2>\n";
    // A complete title block comes first, so the analysis gets past the title and has to fail on
    // the selector: NoStorage, not NoTitle.
    QTest::newRow("a line of 6 MB of selector starts")
        << titleBlock + selectorStart.repeated(6 * kMiB / selectorStart.size()) + "\n"
        << filler << end << PageOutcome::NoStorage << qsizetype(0) << qsizetype(0) << 800;
    // The block ends in </h3> instead of </h2>, so none of the starts can be completed. The 9 is
    // the length of the repeated comment, which makes the line about 6 MiB long.
    QTest::newRow("a line of 6 MB of title-block starts")
        << "<h2>" + QByteArray("<!--  -->").repeated(6 * kMiB / 9) + "\nTitle\n</h3>\n"
        << filler << end << PageOutcome::NoTitle << qsizetype(0) << qsizetype(0) << 800;
    // Here the selector start is the repeated unit itself, so everything between the title block
    // and the final line feed is one line.
    QTest::newRow("a line of 100 MB of selector starts")
        << titleBlock << selectorStart << QByteArray("\n") << PageOutcome::NoStorage << qsizetype(0)
        << qsizetype(0) << 800;

    // A title or a stem of 100 MB is taken whole (only the file name is cut), however
    // deep the pattern engine would have to go for it. A cut-off last character of the
    // title becomes one U+FFFD.
    const QByteArray titleHead = html + "<h2><!--  -->x\n";
    const QByteArray titleTail = "\n</h2>\n" + kSelector;
    // What is left of the 100 MiB for the title once the fixed text before and after it is taken
    // off.
    const qint64 titleBytes = 100 * kMiB - titleHead.size() - titleTail.size();
    // Each character takes three bytes, and a remainder counts as one more for the character that
    // was cut: 10 bytes would count as 3 + 1 = 4.
    QTest::newRow("title line of 100 MB")
        << titleHead << QByteArray("\xE7\x8C\xAB") /* 猫 */ << titleTail << PageOutcome::Ok
        << qsizetype(titleBytes / 3 + (titleBytes % 3 != 0)) << qsizetype(4) << 800;
    const QByteArray stemHead = titleBlock
                                + "<select onchange=\"changeThumbnail('http://vs3.tavu.example"
                                  "/up/thumb/1/2/3/TavuUT_";
    const QByteArray stemTail = ".gif')\"></select>\n";
    QTest::newRow("stem of 100 MB") << stemHead << QByteArray("s") << stemTail << PageOutcome::Ok
                                    << qsizetype(5)
                                    << qsizetype(100 * kMiB - stemHead.size() - stemTail.size())
                                    << 1600; // the stem is in both addresses
}

// Serves a generated page of 100 MiB, fetches and analyses it, and measures how far the resident
// set grows meanwhile. The memory figure is taken before the server's answer exists, and the peak
// is read once the analysis is done.
void TestBadInput::hugePage()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, unit);
    QFETCH(QByteArray, tail);
    QFETCH(PageOutcome, outcome);
    QFETCH(qsizetype, titleLength);
    QFETCH(qsizetype, stemLength);
    QFETCH(int, boundMiB);

    // Declared before the server, so it is destroyed after it: the handler and the body source
    // hold references to this page.
    BigPage page{head, unit, tail, 100 * kMiB};
    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([&page](const RecordedRequest &) {
        ScriptedReply reply;
        reply.headers = {{"Content-Type", "text/html; charset=gb2312"}};
        reply.bodySize = page.size;
        reply.bodySource = [&page](qint64 offset, qint64 len) { return page.bytes(offset, len); };
        return reply;
    });

    const qint64 rssBefore = statusKiB("VmRSS");
    // When the peak cannot be reset, VmHWM covers the whole life of the process, earlier rows
    // included. The figure is then printed with a remark but not asserted.
    const bool peakReset = resetPeakRss();
    QElapsedTimer clock;
    clock.start();
    HttpClient client;
    std::optional<PageInfo> info;
    qint64 fetchMs = 0;
    {
        // The scope frees the body of 100 MiB as soon as the analysis has its result; only info
        // lives on for the checks below.
        Fetch f = fetch(client, server.baseUrl() + "/play/1.html");
        fetchMs = clock.restart();
        QCOMPARE(f.result.outcome, GetOutcome::Ok);
        QCOMPARE(f.body.size(), page.size);
        // With the size right, matching last bytes show that the transfer reached the true end of
        // the page.
        QCOMPARE(f.body.right(tail.size()), tail);
        info = analysePage(f.body, kHost);
    }
    const qint64 analyseMs = clock.elapsed();
    const qint64 peak = statusKiB("VmHWM");

    QCOMPARE(info->outcome, outcome);
    if (outcome == PageOutcome::Ok) {
        QCOMPARE(info->title.size(), titleLength);
        const QString flvStart = QStringLiteral("http://vs3.tavu.example/up/flv/1/2/3/");
        QVERIFY(info->flvUrl.startsWith(flvStart));
        QVERIFY(info->flvUrl.endsWith(QStringLiteral(".flv")));
        // The address is the fixed start, the stem and ".flv". For "clip" that is 45 characters,
        // less 37 for the start and 4 for the extension, which leaves 4.
        QCOMPARE(info->flvUrl.size() - flvStart.size() - 4, stemLength);
        checkCreatableName(safeFileName(info->title));
    }
    info.reset();

    // Both figures are in KiB, so dividing by 1024 gives the MiB in which boundMiB is stated.
    const qint64 growthMiB = (peak - rssBefore) / 1024;
    qInfo("fetch %lld ms, analysis %lld ms; resident %lld MiB before, peak %lld MiB (+%lld MiB%s)", fetchMs,
          analyseMs, rssBefore / 1024, peak / 1024, growthMiB, peakReset ? "" : ", peak since start");
    // The page is held once as bytes and once as UTF-16 text (3x its size), and the result
    // may hold a large part of it again; only growth beyond a small multiple is a fault.
    if (peakReset)
        QVERIFY2(growthMiB < boundMiB, qPrintable(QString::number(growthMiB)));
}

void TestBadInput::invalidUtf8_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<PageOutcome>("outcome");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("flv");

    const QString fffd(QChar(0xFFFD));
    const QString clipFlv = QStringLiteral("http://vs3.tavu.example/up/flv/1/2/3/clip.flv");
    // Adds a row whose body is a complete play page with the given title bytes. The selector is
    // intact, so such a row must end in Ok with the clip's address, whatever the title holds.
    auto title = [&](const char *name, const QByteArray &line, const QString &expected) {
        QTest::newRow(name) << playPage(line) << PageOutcome::Ok << expected << clipFlv;
    };
    // Each byte that is not part of a well-formed sequence becomes one U+FFFD, and none eats
    // the line feed that ends the title line.
    title("stray bytes FF FE",
          "A\xFF\xFE"
          "B",
          "A" + fffd + fffd + "B");
    title("lone continuation bytes", "\x80\xBF", fffd + fffd);
    // E7 8C are the first two of the three bytes of 猫. The line feed behind them must not be taken
    // as the third, or the title line would never end.
    title("cut sequence at the line end", "Title\xE7\x8C", "Title" + fffd + fffd);
    title("lead byte right before the line feed", "Title\xF0", "Title" + fffd);
    // C0 8A spells a line feed in two bytes, which UTF-8 forbids, so the title line must run on
    // past it. "B" has a literal of its own because a hex escape swallows the hex digits after it:
    // \x8AB would be one escape.
    title("overlong line feed is no line feed",
          "A\xC0\x8A"
          "B",
          "A" + fffd + fffd + "B");
    // ED A0 80 would be the surrogate U+D800. It is not decoded as one character; each of its
    // three bytes gets a U+FFFD of its own.
    title("encoded surrogate",
          "A\xED\xA0\x80"
          "B",
          "A" + fffd + fffd + fffd + "B");
    // F4 90 80 80 would be U+110000, one past the last code point, so all four bytes are replaced
    // one by one.
    title("beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd);
    title("five-byte form", "\xF8\x88\x80\x80\x80", QString(5, QChar(0xFFFD)));
    // The site declares gb2312; its bytes are still read as UTF-8: 猫和老鼠 in GBK happens
    // to begin with a valid two-byte sequence (U+00E8).
    title("GBK title", "\xC3\xA8\xBA\xCD\xC0\xCF\xCA\xF3",
          QStringLiteral("\u00E8") + QString(6, QChar(0xFFFD)));
    // The length is given because a plain C string would end at the NUL and leave just "A".
    title("NUL inside the title", QByteArray("A\0B", 3), QStringLiteral("A") + QChar(0) + "B");

    QTest::newRow("overlong line feeds instead of the block's line feeds")
        << QByteArray("<h2><!--  -->x\xC0\x8ATitle\xC0\x8A</h2>\xC0\x8A") + kSelector << PageOutcome::NoTitle
        << QString() << QString();
    // The title block is untouched, so the page still has a title and only the storage lookup
    // fails.
    QTest::newRow("broken byte inside the selector's fixed text")
        << playPage("Title", QByteArray(kSelector).replace("changeThumbnail", "change\xFFThumbnail"))
        << PageOutcome::NoStorage << QString() << QString();
    // C3 opens a two-byte sequence, but "p" cannot continue it. The lead byte alone is replaced
    // and the "p" stays in the stem.
    QTest::newRow("broken bytes in the stem are kept as U+FFFD")
        << playPage("Title", QByteArray(kSelector).replace("TavuUT_clip", "TavuUT_c\xFF\xC3p"))
        << PageOutcome::Ok << QStringLiteral("Title")
        << "http://vs3.tavu.example/up/flv/1/2/3/c" + fffd + fffd + "p.flv";
    // The page is written out low byte first behind a byte order mark, so "<" becomes 3C 00. The
    // mark is not followed: read as UTF-8, a NUL stands after each ASCII character and the title
    // block no longer matches.
    QByteArray utf16("\xFF\xFE", 2);
    for (const QChar c : QString::fromUtf8(playPage("Title"))) {
        utf16 += char(c.unicode() & 0xFF);
        utf16 += char(c.unicode() >> 8);
    }
    QTest::newRow("page in UTF-16LE") << utf16 << PageOutcome::NoTitle << QString() << QString();
    QTest::newRow("only random bytes")
        << xorshiftBytes(1 << 20, 7) << PageOutcome::NoTitle << QString() << QString();
}

// Calls analysePage on the bytes directly, with no server in between. Rows that are not Ok stop
// after the outcome, since they expect no title or address.
void TestBadInput::invalidUtf8()
{
    QFETCH(QByteArray, body);
    QFETCH(PageOutcome, outcome);
    QFETCH(QString, title);
    QFETCH(QString, flv);

    const PageInfo info = analysePage(body, kHost);
    QCOMPARE(info.outcome, outcome);
    if (outcome != PageOutcome::Ok)
        return;
    QCOMPARE(info.title, title);
    QCOMPARE(info.flvUrl, flv);
    // Titles holding U+FFFD, and the one with a NUL, must still lead to a file that can be
    // created.
    checkCreatableName(safeFileName(info.title));
}

void TestBadInput::hostileTitle_data()
{
    QTest::addColumn<QString>("title");
    // The expected name without its extension; checkCreatableName adds ".flv".
    QTest::addColumn<QString>("fileName");

    const QString dots10k(10000, QLatin1Char('.'));
    // The name is cut at 250 bytes of UTF-8, which for ASCII is 250 characters.
    QTest::newRow("10 000 ASCII characters")
        << QString(10000, QLatin1Char('a')) << QString(250, QLatin1Char('a'));
    // At three bytes each, 83 characters take 249 bytes; an 84th would make 252 and no longer fit.
    QTest::newRow("10 000 Chinese characters") << QString(10000, QChar(u'猫')) << QString(83, QChar(u'猫'));
    QString mixed;
    while (mixed.size() < 10000)
        mixed += QStringLiteral("a猫😀/");
    // One round of the pattern takes 1 + 3 + 4 + 1 = 9 bytes, so 27 rounds take 243 and "a猫"
    // brings that to 247. The next character, a surrogate pair of four bytes, would reach 251, so
    // it is left out whole instead of being split.
    QTest::newRow("10 000 mixed, pairs and separators")
        << mixed << QStringLiteral("a猫😀_").repeated(27) + QStringLiteral("a猫");
    QTest::newRow("only dots") << QStringLiteral("....") << QStringLiteral("_");
    QTest::newRow("10 000 dots") << dots10k << QStringLiteral("_");
    // The cut to length comes while the dots still stand in front, so "name" is lost and only dots
    // remain, which give the same "_" as the row above.
    QTest::newRow("10 000 dots, then a name cut away")
        << dots10k + QStringLiteral("name") << QStringLiteral("_");
    QTest::newRow("only blanks") << QStringLiteral("     ") << QStringLiteral("_");
    QTest::newRow("dots and blanks") << QStringLiteral(". .. . ") << QStringLiteral("_");
    QTest::newRow("ideographic and no-break blanks")
        << QStringLiteral("\u3000\u00A0\u3000") << QStringLiteral("_");
    // The slash turns into an underscore, and the result neither begins nor ends with a dot.
    QTest::newRow("dots and separators") << QStringLiteral("../..") << QStringLiteral("_._");
    // A tab is replaced one for one, so two give "__", whereas a title of blanks alone collapses
    // to a single "_".
    QTest::newRow("only tabs") << QStringLiteral("\t\t") << QStringLiteral("__");
}

// The title must come back from the page unchanged at any length, and safeFileName is then tested
// on that result, as a chain from page to file.
void TestBadInput::hostileTitle()
{
    QFETCH(QString, title);
    QFETCH(QString, fileName);

    const PageInfo info = analysePage(playPage(title.toUtf8()), kHost);
    QCOMPARE(info.outcome, PageOutcome::Ok);
    QCOMPARE(info.title, title); // shown whole; only the file name is made safe
    const QString name = safeFileName(info.title);
    QCOMPARE(name, fileName);
    checkCreatableName(name);
}

void TestBadInput::redirectLoop_data()
{
    QTest::addColumn<QList<QByteArray>>("loop"); // each path redirects to the next, the last to the first
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("absolute");
    QTest::addColumn<bool>("extras"); // a body and a cookie on every hop

    QTest::newRow("A -> A, 301") << QList<QByteArray>{"/a"} << 301 << false << false;
    QTest::newRow("A -> B -> A, 302") << QList<QByteArray>{"/a", "/b"} << 302 << false << false;
    QTest::newRow("A -> B -> A, absolute, 307") << QList<QByteArray>{"/a", "/b"} << 307 << true << false;
    QTest::newRow("A -> B -> C -> A, 308") << QList<QByteArray>{"/a", "/b", "/c"} << 308 << false << false;
    QTest::newRow("A -> B -> A with a body and a cookie on each hop")
        << QList<QByteArray>{"/a", "/b"} << 303 << false << true;
}

// Sends a client into a ring of redirects and checks where it gives up, what it leaves in the
// buffer and whether it can still be used afterwards.
void TestBadInput::redirectLoop()
{
    QFETCH(QList<QByteArray>, loop);
    QFETCH(int, status);
    QFETCH(bool, absolute);
    QFETCH(bool, extras);

    ScriptedServer server;
    QVERIFY(server.start());
    const QByteArray base = server.baseUrl().toUtf8();
    server.setHandler([&](const RecordedRequest &r) {
        // Has to come before the lookup: "/after" is not in the loop, so indexOf would give -1 and
        // the answer would be a redirect to the first path.
        if (r.path() == "/after")
            return ScriptedReply::ok("after the loop");
        const qsizetype at = loop.indexOf(r.path());
        // The modulo closes the ring: with "/a" and "/b", "/b" stands at 1, and (1 + 1) % 2 = 0
        // leads back to "/a".
        const QByteArray next = loop.value((at + 1) % loop.size());
        ScriptedReply reply = ScriptedReply::redirect(status, (absolute ? base : QByteArray()) + next);
        if (extras) {
            // Each hop's body is 4096 bytes, so the check for an empty buffer also shows that
            // bodies of redirects are not passed on.
            reply.body = QByteArray(4096, 'r');
            reply.headers.append({"Set-Cookie", "hop" + QByteArray::number(at) + "=1; Path=/"});
        }
        return reply;
    });

    HttpClient client;
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QElapsedTimer clock;
    clock.start();
    const GetResult result = client.Get(server.baseUrl() + QString::fromLatin1(loop[0]), buffer);
    const qint64 ms = clock.elapsed();

    // The 15th redirect ends the Get without failure and with nothing written.
    QCOMPARE(result.outcome, GetOutcome::Ok);
    // The code left behind is that of the last redirect, so Ok alone does not mean that a page
    // arrived.
    QCOMPARE(client.ResponseCode(), status);
    QCOMPARE(buffer.data(), QByteArray());
    const QList<RecordedRequest> requests = server.requests();
    // That is the first request and 14 followed redirects; the answer to the 15th request is not
    // followed.
    QCOMPARE(requests.size(), 15);
    // The order must go round the ring without a skip: in the loop of three, the last request has
    // i = 14, and 14 % 3 = 2 makes it "/c".
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(requests[i].path(), loop[i % loop.size()]);
    // Every path sets a cookie of its own name, and going round again replaces it instead of
    // adding one. With two paths the header holds two cookies, and splitting at ';' gives two
    // parts.
    if (extras)
        QCOMPARE(requests.last().header("Cookie").split(';').size(), qsizetype(loop.size()));
    qInfo("15 requests over %d connection(s) in %lld ms", server.connectionCount(), ms);

    // The window then finds no play page in the empty body ...
    QCOMPARE(analysePage(buffer.data(), kHost).outcome, PageOutcome::NoTitle);
    // ... and the client is not stuck in the loop.
    const Fetch after = fetch(client, server.baseUrl() + "/after");
    QCOMPARE(after.result.outcome, GetOutcome::Ok);
    QCOMPARE(after.body, QByteArray("after the loop"));
    QCOMPARE(client.ResponseCode(), 200);
}

void TestBadInput::cookieFlood_data()
{
    QTest::addColumn<HeaderList>("cookies");
    QTest::addColumn<GetOutcome>("outcome");

    // With sameName the cookies are s=0, s=1 and so on, each replacing the one before; without it
    // they are c0, c1 and so on, and all of them compete for room in the store.
    auto cookies = [](int count, bool sameName) {
        HeaderList list;
        for (int i = 0; i < count; ++i) {
            list.append({"Set-Cookie", sameName ? "s=" + QByteArray::number(i) + "; Path=/"
                                                : "c" + QByteArray::number(i) + "=v; Path=/"});
        }
        return list;
    };
    // The number in front keeps the long names apart. Together they come to about 200 KB, which
    // stays under the limit for a header block.
    HeaderList longNames;
    for (int i = 0; i < 100; ++i)
        longNames.append({"Set-Cookie", QByteArray::number(i) + QByteArray(2000, 'n') + "=v; Path=/"});

    // An answer of more than 1000 header lines fails as a broken transfer, with every libcurl
    // (libcurl 8 itself refuses more than 5000, libcurl 7 takes any number); so does a header
    // line over 100 KB and a header block over 300 KB. Of the rest, libcurl keeps only the
    // first 50 cookies of an answer and sends at most about 8 KB of them back.
    QTest::newRow("990 cookies of different names, 27 KB") << cookies(990, false) << GetOutcome::Ok;
    // Both rows of 990 stay below 1000 lines with some room for the answer's other headers.
    QTest::newRow("990 times the same cookie, 27 KB") << cookies(990, true) << GetOutcome::Ok;
    QTest::newRow("2000 cookies of different names, 55 KB") << cookies(2000, false) << GetOutcome::Broken;
    QTest::newRow("10 000 times the same cookie, 270 KB") << cookies(10000, true) << GetOutcome::Broken;
    QTest::newRow("20 000 cookies, 580 KB") << cookies(20000, false) << GetOutcome::Broken;
    QTest::newRow("100 cookies with 2000-character names") << longNames << GetOutcome::Ok;
    // Only 400 lines, none of them long, but 400 x 800 = 320 000 bytes: this row goes over the
    // limit of the block and over no other.
    HeaderList wide;
    for (int i = 0; i < 400; ++i)
        wide.append({"Set-Cookie", "w" + QByteArray::number(i) + "=" + QByteArray(800, 'w')});
    QTest::newRow("400 cookies of 800 bytes, 320 KB") << wide << GetOutcome::Broken;
    // The line stays under 100 KB, so the answer is accepted. The cookie must still not come back,
    // because the test allows at most 8192 bytes of Cookie header.
    QTest::newRow("one cookie of 90 KB")
        << HeaderList{{"Set-Cookie", "big=" + QByteArray(90000, 'x')}} << GetOutcome::Ok;
    // A single line over the limit is enough to fail the transfer, with few lines in all.
    QTest::newRow("one cookie of 1 MB")
        << HeaderList{{"Set-Cookie", "big=" + QByteArray(kMiB, 'x')}} << GetOutcome::Broken;
}

// Sends the flood and then a plain request through the same client, since what matters is the
// state that the flood leaves in its cookie store.
void TestBadInput::cookieFlood()
{
    QFETCH(HeaderList, cookies);
    QFETCH(GetOutcome, outcome);

    ScriptedServer server;
    QVERIFY(server.start());
    server.setHandler([&](const RecordedRequest &r) {
        if (r.path() == "/flood")
            return ScriptedReply::ok("page", cookies);
        return ScriptedReply::ok("next");
    });

    HttpClient client;
    QElapsedTimer clock;
    clock.start();
    const Fetch flood = fetch(client, server.baseUrl() + "/flood");
    const qint64 floodMs = clock.restart();
    const Fetch next = fetch(client, server.baseUrl() + "/next");
    const qint64 nextMs = clock.elapsed();

    // Printed before the checks, so that the outcomes, the error text and the times are on record
    // for a failing row too.
    qInfo("flood: %s (%s) in %lld ms; next request: %s in %lld ms", nameOf(flood.result.outcome),
          qPrintable(flood.result.error), floodMs, nameOf(next.result.outcome), nextMs);
    QCOMPARE(flood.result.outcome, outcome);
    if (outcome == GetOutcome::Ok)
        QCOMPARE(flood.body, QByteArray("page"));
    // Whatever the flood left in the store, the client goes on working ...
    QCOMPARE(next.result.outcome, GetOutcome::Ok);
    QCOMPARE(next.body, QByteArray("next"));
    // ... and the cookies it sends back stay small: they go with every later request.
    const QList<RecordedRequest> requests = server.requests();
    // Two requests in every row, also where the flood ended as Broken: a refused answer is not
    // asked for again.
    QCOMPARE(requests.size(), 2);
    const QByteArray sent = requests[1].header("Cookie");
    qInfo("next request carries %lld cookie(s) in %lld bytes",
          sent.isEmpty() ? 0LL : qint64(sent.count(';') + 1), qint64(sent.size()));
    QVERIFY2(sent.size() <= 8192, qPrintable(QString::number(sent.size())));
}

// Fills files with bytes that are hardly settings at all. Apart from the last row, no key is
// present, so reading must give the defaults and saving must add a section behind the junk.
void TestBadInput::settingsFileOfJunk_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("keysFirst"); // the five keys stand before the junk

    // Both line end characters are swapped for letters, which leaves 10 MiB without a single line
    // break.
    const QByteArray noLineBreaks = xorshiftBytes(10 * kMiB, 99).replace('\n', 'n').replace('\r', 'r');
    QTest::newRow("64 KiB of random bytes") << xorshiftBytes(64 * 1024, 1) << false;
    QTest::newRow("10 MB of random bytes") << xorshiftBytes(10 * kMiB, 2) << false;
    QTest::newRow("one line of 10 MB") << noLineBreaks << false;
    QTest::newRow("1 MB of NUL bytes") << QByteArray(kMiB, '\0') << false;
    // The CR is already half of a line end, so saving is expected to add only the LF.
    QTest::newRow("junk ending in a bare CR") << xorshiftBytes(4096, 3) + "\r" << false;
    // With the mark the file has 65539 bytes, so one byte is left over when it is read in pairs.
    QTest::newRow("UTF-16LE mark, then junk of odd length")
        << QByteArray("\xFF\xFE", 2) + xorshiftBytes(64 * 1024 + 1, 4) << false;
    QTest::newRow("five keys, then 10 MB of random bytes")
        << "[Proxy]\r\nEnable=0\r\nHost=old.example\r\nPort=1\r\nUsername=u\r\nPassword=p\r\n"
               + xorshiftBytes(10 * kMiB, 5)
        << true;
}

// Reads the five values, saves new ones, reads them again and finally compares the file byte by
// byte, so that both the values and the surrounding junk are covered.
void TestBadInput::settingsFileOfJunk()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, keysFirst);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    {
        // The scope closes the file, so its bytes are written out before the settings are read
        // from the same path.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), qint64(content.size()));
    }
    IniFile ini(path);

    QElapsedTimer clock;
    clock.start();
    const ProxyValues before = loadProxyValues(ini);
    const qint64 readMs = clock.restart();
    if (keysFirst) {
        QCOMPARE(before.enable, false);
        QCOMPARE(before.host, QStringLiteral("old.example"));
        QCOMPARE(before.port, 1);
        QCOMPARE(before.username, QStringLiteral("u"));
        QCOMPARE(before.password, QStringLiteral("p"));
    } else {
        // None of the junk may pass for a key, so these are the values of a file without a [Proxy]
        // section, with 8080 as the port.
        QCOMPARE(before.enable, false);
        QCOMPARE(before.host, QString());
        QCOMPARE(before.port, 8080);
        QCOMPARE(before.username, QString());
        QCOMPARE(before.password, QString());
    }

    const IniWriteResult saved = saveProxyValues(ini, savedValues());
    const qint64 saveMs = clock.restart();
    QVERIFY2(saved.ok, qPrintable(saved.error));
    const ProxyValues after = loadProxyValues(ini);
    QCOMPARE(after.enable, true);
    QCOMPARE(after.host, QStringLiteral("proxy.example"));
    QCOMPARE(after.port, 3128);
    QCOMPARE(after.username, QStringLiteral("user"));
    QCOMPARE(after.password, QStringLiteral("secret"));
    qInfo("%lld bytes: five reads %lld ms, five writes %lld ms", qint64(content.size()), readMs, saveMs);

    // The junk stays byte for byte; only the five keys' lines are new or replaced.
    const QByteArray written = readBytes(path);
    QString section;
    if (keysFirst) {
        // "Password=p" and its line end are 12 bytes, so junk begins right after the last of the
        // five keys.
        const QByteArray junk = content.mid(content.indexOf("Password=p\r\n") + 12);
        QVERIFY(written.endsWith(junk));
        // What stands before the junk must be the new section alone, which shows that the old five
        // lines were replaced where they stood and none was left over.
        section = QString::fromUtf8(written.left(written.size() - junk.size()));
    } else if (content.startsWith("\xFF\xFE")) {
        // A stray odd byte at the end is half a character: it goes before anything is added.
        QByteArray kept = content.left(content.size() & ~qsizetype(1));
        // The lengths are given because each of these UTF-16 units contains a NUL.
        const QByteArray cr("\r\0", 2);
        const QByteArray lf("\n\0", 2);
        // Nothing is added after a full line end, only LF after a lone CR, and otherwise both,
        // here in units of two bytes.
        if (!kept.endsWith(lf))
            kept += kept.endsWith(cr) ? lf : cr + lf;
        QVERIFY(written.startsWith(kept));
        section = utf16LeText(written.mid(kept.size()));
    } else {
        // The last line gets the line end it lacked before the section is added after it.
        QByteArray kept = content;
        // The same rule in single bytes: junk ending in "\r" gets "\n", and junk ending in
        // anything else but "\n" gets "\r\n".
        if (!kept.endsWith('\n'))
            kept += kept.endsWith('\r') ? "\n" : "\r\n";
        QVERIFY(written.startsWith(kept));
        section = QString::fromUtf8(written.mid(kept.size()));
    }
    // The message is cut to 300 characters, since a wrong split could put megabytes of junk into
    // section.
    QVERIFY2(kSavedSection.match(section).hasMatch(), qPrintable(section.left(300)));
    // Nothing but the settings file may remain in its folder, so a temporary or backup file left
    // by saving would show up here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("TavuVDL.ini")});
}

void TestBadInput::settingsValuesOfJunk_data()
{
    QTest::addColumn<QByteArray>("proxySection"); // the lines after "[Proxy]"
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("password");

    // Ten digits repeated a million times: a number made only of digits, yet far beyond any
    // integer type, so the port must fall back to 8080.
    const QByteArray digits = QByteArray::number(1234567890).repeated(1000000);
    // Added as a single char, because a string literal would be taken only up to its NUL.
    const char nul = '\0';
    // A NUL in the host or the password is kept as a character, but in the port it makes the text
    // no whole number, and 8080 is used.
    QTest::newRow("NUL inside values")
        << QByteArray("Host=pro") + nul + "xy\r\nPort=31" + nul + "28\r\nPassword=pa" + nul + "ss\r\n"
        << QStringLiteral("pro") + QChar(0) + "xy" << 8080 << QStringLiteral("pa") + QChar(0) + "ss";
    // Long values are expected to be cut to 2047 characters, not refused.
    QTest::newRow("values of 10 MB") << "Host=" + QByteArray(10 * kMiB, 'h') + "\r\nPort=" + digits
                                            + "\r\nPassword=" + QByteArray(10 * kMiB, 'p') + "\r\n"
                                     << QString(2047, QLatin1Char('h')) << 8080
                                     << QString(2047, QLatin1Char('p'));
    // Text behind the marker that cannot be turned back into a password reads as empty. It is not
    // passed on as the password itself, and the other keys are unaffected.
    QTest::newRow("protected marker, then junk Base64")
        << QByteArray("Host=h\r\nPort=1\r\nPassword=SBX1:AAAA////====!!\r\n") << QStringLiteral("h") << 1
        << QString();
    // Line feeds are taken out of the junk, as one would end the value early and turn the rest
    // into further lines.
    QTest::newRow("protected marker, then binary junk")
        << "Host=h\r\nPort=1\r\nPassword=SBX1:" + xorshiftBytes(1500, 6).replace('\n', '.') + "\r\n"
        << QStringLiteral("h") << 1 << QString();
    // 120 bytes make 160 Base64 characters without padding, so decoding succeeds here and it is
    // the decoded content that has to be refused.
    QTest::newRow("protected marker, then a valid-looking Base64 of junk")
        << "Host=h\r\nPort=1\r\nPassword=SBX1:" + xorshiftBytes(120, 8).toBase64() + "\r\n"
        << QStringLiteral("h") << 1 << QString();
}

// Only reads, never saves. The user name is left out of the file and out of the checks.
void TestBadInput::settingsValuesOfJunk()
{
    QFETCH(QByteArray, proxySection);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, password);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TavuVDL.ini"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Enable=1 differs from the default, so finding it true in every row proves that the
        // section was read in spite of the junk after it.
        const QByteArray content = "[Proxy]\r\nEnable=1\r\n" + proxySection;
        QCOMPARE(f.write(content), qint64(content.size()));
    }
    const ProxyValues values = loadProxyValues(IniFile(path));
    QCOMPARE(values.enable, true);
    QCOMPARE(values.host, host);
    QCOMPARE(values.port, port);
    QCOMPARE(values.password, password);
}

// Runs the tests on a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestBadInput)
#include "tst_badinput.moc"

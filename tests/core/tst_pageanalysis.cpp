/*
 * Checks how the bytes of a play page become a title, a video address and a thumbnail address, and
 * how a title becomes a file name. analyse() hands each row's body and host pattern to analysePage
 * and compares the outcome first; the title and the addresses are looked at only when it is Ok.
 * fileName() passes each title to safeFileName and then tests two limits that hold for every row,
 * the length in bytes and an unbroken last character. The two halves share no state, so their rows
 * can be changed apart from each other.
 */
#include "page/PageAnalysis.h"

#include "PlayPage.h"

#include <QFile>
#include <QTest>

namespace {

// Handed over with its %d still in place: analysePage has to find the number in the page and put
// it there when it builds the addresses.
const QString kHost = QStringLiteral("vs%d.tavu.example");

// Stops the whole run when a page is missing. Returned as an empty body instead, it could pass the
// rows that expect NoTitle without testing anything.
QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(TAVU_TEST_DATA "/pages/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// Takes the server as bytes, not as a number, so that rows can write forms an int would lose, such
// as 007 or 99999999999.
QByteArray pageWithServer(const QByteArray &server)
{
    return playPageOf("Title", "http://vs" + server + ".tavu.example/up/thumb/1/2/3/TavuUT_s.gif");
}

} // namespace

class TestPageAnalysis final : public QObject {
    Q_OBJECT
private slots:
    void analyse_data();
    void analyse();
    void fileName_data();
    void fileName();
};

void TestPageAnalysis::analyse_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("host");
    QTest::addColumn<PageOutcome>("outcome");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("flv");
    QTest::addColumn<QString>("thumb");

    const QString goodFlv = QStringLiteral("http://vs12.tavu.example/up/flv/2009/03/15/a1b2c3.flv");
    const QString goodThumb = QStringLiteral("http://vs12.tavu.example/up/thumb/2009/03/15/a1b2c3.jpg");
    const QString none;

    // The page declares gb2312 but is read as UTF-8.
    QTest::newRow("good page") << fixture("good.html") << kHost << PageOutcome::Ok
                               << QStringLiteral("猫和老鼠 第1集") << goodFlv << goodThumb;
    // A second title block is refused, not settled by taking the first. The same goes for two
    // selectors below.
    QTest::newRow("title block twice")
        << fixture("title-twice.html") << kHost << PageOutcome::NoTitle << none << none << none;
    // The title block is matched with bare line feeds, so CR LF ends hide it. A lone carriage
    // return inside the title does no harm, as a later row shows.
    QTest::newRow("CR LF line ends") << fixture("crlf.html") << kHost << PageOutcome::NoTitle << none << none
                                     << none;
    QTest::newRow("no selector") << fixture("no-selector.html") << kHost << PageOutcome::NoStorage << none
                                 << none << none;
    QTest::newRow("two selectors") << fixture("two-selectors.html") << kHost << PageOutcome::NoStorage << none
                                   << none << none;
    QTest::newRow("capitals incl. ONCHANGE and .GIF")
        << fixture("capitals.html") << kHost << PageOutcome::Ok << QStringLiteral("猫和老鼠 第1集") << goodFlv
        << goodThumb;
    QTest::newRow("neither block: title reported first")
        << QByteArray("<html></html>") << kHost << PageOutcome::NoTitle << none << none << none;

    // The digits are read as a number and written back through %d: 007 becomes 7, and both
    // addresses name vs7 although the page says vs007.
    QTest::newRow("server 007 is server 7")
        << pageWithServer("007") << kHost << PageOutcome::Ok << QStringLiteral("Title")
        << QStringLiteral("http://vs7.tavu.example/up/flv/1/2/3/s.flv")
        << QStringLiteral("http://vs7.tavu.example/up/thumb/1/2/3/s.jpg");
    QTest::newRow("largest 32-bit server")
        << pageWithServer("2147483647") << kHost << PageOutcome::Ok << QStringLiteral("Title")
        << QStringLiteral("http://vs2147483647.tavu.example/up/flv/1/2/3/s.flv")
        << QStringLiteral("http://vs2147483647.tavu.example/up/thumb/1/2/3/s.jpg");
    QTest::newRow("server 2147483648 does not fit")
        << pageWithServer("2147483648") << kHost << PageOutcome::NoStorage << none << none << none;
    // Cut to 32 bits this would be 1215752191, a believable positive server, so a test of the sign
    // would catch the row above but not this one.
    QTest::newRow("server 99999999999 does not fit")
        << pageWithServer("99999999999") << kHost << PageOutcome::NoStorage << none << none << none;
    QTest::newRow("full-width digits are no digits")
        << playPageOf("Title", "http://vs1.tavu.example/up/thumb/１/2/3/TavuUT_s.gif") << kHost
        << PageOutcome::NoStorage << none << none << none;
    // An X stands where the host has a dot. It would match if kHost went into a pattern unescaped.
    QTest::newRow("dot of the host is literal")
        << playPageOf("Title", "http://vs12Xtavu.example/up/thumb/1/2/3/TavuUT_s.gif") << kHost
        << PageOutcome::NoStorage << none << none << none;
    // Plus, dots and brackets of the host must be taken literally while %d still stands for the
    // digits, here 5.
    QTest::newRow("host with pattern characters")
        << playPageOf("Title", "http://v+5.cdn(1).example/up/thumb/1/2/3/TavuUT_s.gif")
        << QStringLiteral("v+%d.cdn(1).example") << PageOutcome::Ok << QStringLiteral("Title")
        << QStringLiteral("http://v+5.cdn(1).example/up/flv/1/2/3/s.flv")
        << QStringLiteral("http://v+5.cdn(1).example/up/thumb/1/2/3/s.jpg");
    // Just the TavuUT_ prefix and the final .gif are taken off, so the inner dot and the blank of
    // My Clip.v2 reach both addresses.
    QTest::newRow("stem taken as written")
        << playPageOf("Title", "http://vs1.tavu.example/up/thumb/10/20/30/TavuUT_My Clip.v2.gif") << kHost
        << PageOutcome::Ok << QStringLiteral("Title")
        << QStringLiteral("http://vs1.tavu.example/up/flv/10/20/30/My Clip.v2.flv")
        << QStringLiteral("http://vs1.tavu.example/up/thumb/10/20/30/My Clip.v2.jpg");

    QTest::newRow("Tom &amp; Jerry stays undecoded")
        << playPageOf("Tom &amp; Jerry", "http://vs1.tavu.example/up/thumb/1/2/3/TavuUT_s.gif") << kHost
        << PageOutcome::Ok << QStringLiteral("Tom &amp; Jerry")
        << QStringLiteral("http://vs1.tavu.example/up/flv/1/2/3/s.flv")
        << QStringLiteral("http://vs1.tavu.example/up/thumb/1/2/3/s.jpg");
    QTest::newRow("carriage return inside the title line")
        << playPageOf("  A\rB  ", "http://vs1.tavu.example/up/thumb/1/2/3/TavuUT_s.gif") << kHost
        << PageOutcome::Ok << QStringLiteral("  A\rB  ")
        << QStringLiteral("http://vs1.tavu.example/up/flv/1/2/3/s.flv")
        << QStringLiteral("http://vs1.tavu.example/up/thumb/1/2/3/s.jpg");
    QTest::newRow("empty title line") << playPageOf("", "http://vs1.tavu.example/up/thumb/1/2/3/TavuUT_s.gif")
                                      << kHost << PageOutcome::NoTitle << none << none << none;
    // This body and the next two each miss one detail of the title block: the second blank in the
    // comment, the text after it, or the final line feed. Any one of them is enough for NoTitle.
    QTest::newRow("comment with one blank") << QByteArray("<h2><!-- -->x\nTitle\n</h2>\n") << kHost
                                            << PageOutcome::NoTitle << none << none << none;
    QTest::newRow("nothing after the comment") << QByteArray("<h2><!--  -->\nTitle\n</h2>\n") << kHost
                                               << PageOutcome::NoTitle << none << none << none;
    QTest::newRow("</h2> line without its line feed") << QByteArray("<h2><!--  -->x\nTitle\n</h2>") << kHost
                                                      << PageOutcome::NoTitle << none << none << none;
    // The row relies on playPageOf writing <html>: if it did not, replace would change nothing and
    // the row would pass without the bad bytes.
    QTest::newRow("invalid UTF-8 elsewhere")
        << playPageOf("Title", "http://vs1.tavu.example/up/thumb/1/2/3/TavuUT_s.gif")
               .replace("<html>", "<html>\xff\xfe\xc3")
        << kHost << PageOutcome::Ok << QStringLiteral("Title")
        << QStringLiteral("http://vs1.tavu.example/up/flv/1/2/3/s.flv")
        << QStringLiteral("http://vs1.tavu.example/up/thumb/1/2/3/s.jpg");
}

void TestPageAnalysis::analyse()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, host);
    QFETCH(PageOutcome, outcome);
    QFETCH(QString, title);
    QFETCH(QString, flv);
    QFETCH(QString, thumb);

    const PageInfo info = analysePage(body, host);
    QCOMPARE(info.outcome, outcome);
    if (outcome != PageOutcome::Ok)
        return;
    QCOMPARE(info.title, title);
    QCOMPARE(info.flvUrl, flv);
    QCOMPARE(info.thumbnailUrl, thumb);
}

void TestPageAnalysis::fileName_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << QStringLiteral("猫和老鼠 第1集") << QStringLiteral("猫和老鼠 第1集");
    QTest::newRow("Tom &amp; Jerry") << QStringLiteral("Tom &amp; Jerry")
                                     << QStringLiteral("Tom &amp; Jerry");
    // The first dot becomes an underscore, the second stays, the slash becomes another underscore:
    // ../x gives _._x.
    QTest::newRow("parent folder") << QStringLiteral("../x") << QStringLiteral("_._x");
    // A leading dot would hide the saved video from the user.
    QTest::newRow("hidden-file name") << QStringLiteral(".bashrc") << QStringLiteral("_bashrc");
    QTest::newRow("leading dots") << QStringLiteral("...clip") << QStringLiteral("_..clip");
    QTest::newRow("absolute path") << QStringLiteral("/etc/passwd") << QStringLiteral("_etc_passwd");
    QTest::newRow("every forbidden character")
        << QStringLiteral("a\\b/c:d*e?f<g>h|i\"j") << QStringLiteral("a_b_c_d_e_f_g_h_i_j");
    QTest::newRow("control characters") << QStringLiteral("a\tb\nc\x01"
                                                          "d\x7f"
                                                          "e\u0085f")
                                        << QStringLiteral("a_b_c_d_e_f");
    // Characters that change how a name reads without being visible in it.
    QTest::newRow("right-to-left override")
        << QStringLiteral("photo\u202Egpj.exe") << QStringLiteral("photo_gpj.exe");
    QTest::newRow("bidirectional isolates and marks")
        << QStringLiteral("a\u2066b\u2069c\u200Fd\u061Ce") << QStringLiteral("a_b_c_d_e");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029c") << QStringLiteral("a_b_c");
    QTest::newRow("zero-width and byte order marks")
        << QStringLiteral("a\u200Bb\uFEFFc\u00ADd") << QStringLiteral("a_b_c_d");
    // Both characters are surrogate pairs, yet each gives one underscore, so the title has to be
    // walked by code point and not by QChar.
    QTest::newRow("format character outside the BMP")
        << QStringLiteral("a\U000E0001b\U0001D173c") << QStringLiteral("a_b_c");
    QTest::newRow("only a dot") << QStringLiteral(".") << QStringLiteral("_");
    QTest::newRow("only two dots") << QStringLiteral("..") << QStringLiteral("_");
    QTest::newRow("only dots") << QStringLiteral(".....") << QStringLiteral("_");
    QTest::newRow("only blanks") << QStringLiteral("   ") << QStringLiteral("_");
    QTest::newRow("dots and blanks") << QStringLiteral(" . . ") << QStringLiteral("_");
    QTest::newRow("empty") << QString() << QStringLiteral("_");
    QTest::newRow("trailing dots and blanks") << QStringLiteral("name. .. ") << QStringLiteral("name");
    QTest::newRow("leading blanks kept") << QStringLiteral("  name") << QStringLiteral("  name");
    QTest::newRow("separators only") << QStringLiteral("///") << QStringLiteral("___");
    // 250 bytes of UTF-8 at most, so that ".flv" still fits in 255.
    QTest::newRow("long Chinese title") << QString(300, QChar(u'猫')) << QString(83, QChar(u'猫'));
    // The Chinese row above keeps 83 characters of three bytes, 249 in all, as an 84th would make
    // 252; ASCII fills the 250 exactly.
    QTest::newRow("long ASCII title") << QString(300, QLatin1Char('a')) << QString(250, QLatin1Char('a'));
    QString emoji;
    for (int i = 0; i < 100; ++i)
        emoji += QStringLiteral("😀");
    // Each emoji is two QChars and four bytes of UTF-8: 62 of them make 248 bytes, 63 would make
    // 252.
    QTest::newRow("long title of surrogate pairs") << emoji << emoji.left(2 * 62);
    // The cut at 250 bytes leaves 249 letters and the dot, so trailing dots have to be dropped
    // after the cut as well.
    QTest::newRow("cut leaves a trailing dot")
        << QString(249, QLatin1Char('a')) + QStringLiteral(".bbbb") << QString(249, QLatin1Char('a'));
}

void TestPageAnalysis::fileName()
{
    QFETCH(QString, title);
    QFETCH(QString, expected);

    const QString name = safeFileName(title);
    QCOMPARE(name, expected);
    // The longest name allowed gives 250 + 4 = 254 bytes.
    QVERIFY((name + QStringLiteral(".flv")).toUtf8().size() < 255);
    // back() needs a name that is not empty, which the underscore for empty titles ensures. A high
    // surrogate at the end would be half a character.
    QVERIFY(!name.back().isHighSurrogate());
}

QTEST_APPLESS_MAIN(TestPageAnalysis)
#include "tst_pageanalysis.moc"

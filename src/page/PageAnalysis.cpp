#include "page/PageAnalysis.h"

#include <QRegularExpression>

namespace {

// Patterns run with IgnoreCase and Global; "." stops only at a line feed, so a carriage
// return inside a line is an ordinary character. (*LF) pins that newline convention
// whatever default the PCRE2 build has. \d stays ASCII: Unicode properties are left off.
constexpr QRegularExpression::PatternOptions kOptions = QRegularExpression::CaseInsensitiveOption;

// Both patterns are written so that a failed attempt never scans the same line again. In
// their plain forms a line full of starts without an end takes time quadratic in its length
// (minutes for 6 MB), and a very long title or stem overflows the matcher's stack and is not
// found. Each matches exactly what its plain form does:
//   <!--  -->.+?\n(.+?)\n</h2>\n   "." stops only at a line feed, so ".+?\n" is "[^\n]++\n";
//   ...TavuUT_(.+?)\.gif'          the stem runs to the first ".gif'" after one character.
// (*SKIP) moves the next attempt past the run just scanned: every later start in that line
// would fail the same way.
const QString kTitlePattern = QStringLiteral("(*LF)<!--  -->[^\\n]++(*SKIP)\\n([^\\n]++)\\n</h2>\\n");

QString storagePattern(const QString &hostTemplate)
{
    const qsizetype at = hostTemplate.indexOf(QLatin1String("%d"));
    const QString hostPiece = QRegularExpression::escape(hostTemplate.left(at)) + QLatin1String("(\\d+)")
                              + QRegularExpression::escape(hostTemplate.mid(at + 2));
    return QLatin1String("(*LF)onchange=\"changeThumbnail\\('http://") + hostPiece
           + QLatin1String("/up/thumb/(\\d+)/(\\d+)/(\\d+)/TavuUT_(.(?:(?!\\.gif')[^\\n])*+)(*SKIP)\\.gif'");
}

// All non-overlapping matches from the start; only a single one is accepted.
bool matchOnce(const QRegularExpression &re, const QString &text, QRegularExpressionMatch *match)
{
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    if (!it.hasNext())
        return false;
    *match = it.next();
    return !it.hasNext();
}

QString address(const QString &hostTemplate, int server, const QString &pathTemplate,
                const QRegularExpressionMatch &m)
{
    QString host = hostTemplate;
    host.replace(host.indexOf(QLatin1String("%d")), 2, QString::number(server));
    return QLatin1String("http://") + host
           + pathTemplate.arg(m.captured(2), m.captured(3), m.captured(4), m.captured(5));
}

} // namespace

PageInfo analysePage(const QByteArray &body, const QString &serverHostTemplate)
{
    PageInfo info;
    const QString text = QString::fromUtf8(body);

    const QRegularExpression titleRe(kTitlePattern, kOptions);
    QRegularExpressionMatch titleMatch;
    if (!matchOnce(titleRe, text, &titleMatch)) {
        info.outcome = PageOutcome::NoTitle;
        return info;
    }

    info.outcome = PageOutcome::NoStorage;
    if (!serverHostTemplate.contains(QLatin1String("%d")))
        return info; // without the number's group the captures would not line up
    const QRegularExpression storageRe(storagePattern(serverHostTemplate), kOptions);
    QRegularExpressionMatch storage;
    if (!matchOnce(storageRe, text, &storage))
        return info;
    bool fits = false;
    const int server = storage.captured(1).toInt(&fits, 10);
    if (!fits)
        return info;

    info.outcome = PageOutcome::Ok;
    info.title = titleMatch.captured(1);
    info.serverNumber = server;
    info.flvUrl = address(serverHostTemplate, server, QStringLiteral("/up/flv/%1/%2/%3/%4.flv"), storage);
    info.thumbnailUrl = address(serverHostTemplate, server, QStringLiteral("/up/thumb/%1/%2/%3/%4.jpg"),
                                storage);
    return info;
}

QString safeFileName(const QString &title)
{
    static const QString forbidden = QStringLiteral("\\/:*?<>|\"");
    QString name;
    name.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        const QChar c = title.at(i);
        char32_t code = c.unicode();
        qsizetype units = 1;
        if (c.isHighSurrogate() && i + 1 < title.size() && title.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, title.at(i + 1));
            units = 2;
        }
        // Format characters (bidirectional overrides among them) and line or paragraph
        // separators would make the name look like another one, as control characters can.
        const QChar::Category category = QChar::category(code);
        const bool bad = forbidden.contains(c) || category == QChar::Other_Control
                         || category == QChar::Other_Format || category == QChar::Separator_Line
                         || category == QChar::Separator_Paragraph;
        if (bad)
            name.append(QLatin1Char('_'));
        else
            name.append(title.mid(i, units));
        i += units - 1;
    }

    // A leading dot would hide the file in the folder it is saved to.
    if (name.startsWith(QLatin1Char('.')))
        name[0] = QLatin1Char('_');

    // Cut so that the name plus ".flv" stays below the 255-byte limit of common file systems,
    // never in the middle of a surrogate pair.
    constexpr qsizetype maxBytes = 250;
    qsizetype bytes = 0;
    qsizetype keep = 0;
    while (keep < name.size()) {
        const char16_t u = name.at(keep).unicode();
        const bool pair = QChar::isHighSurrogate(u) && keep + 1 < name.size()
                          && name.at(keep + 1).isLowSurrogate();
        const int size = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        keep += pair ? 2 : 1;
    }
    name.truncate(keep);

    // Windows drops trailing dots and blanks, and a name made only of them ("." or "..")
    // would mean a folder: keep such a name from being empty or special.
    while (!name.isEmpty() && (name.back() == QLatin1Char('.') || name.back().isSpace()))
        name.chop(1);
    if (name.isEmpty())
        name = QStringLiteral("_");
    return name;
}

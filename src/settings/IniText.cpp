/*
 * Splits INI data into classified lines, finds sections and keys among them, and joins the lines
 * again. Each line carries its raw bytes beside its decoded text: lookups use the text, while
 * serialize joins the byte-order mark and the raw bytes, so untouched lines come out exactly as
 * they went in. parse settles the encoding, and encode follows it for lines added later. A lookup
 * passes an index from findSection to findKey to valueAt; setValue can insert lines, so indexes
 * taken before it may no longer fit.
 */
#include "settings/IniText.h"

#include "text/Trim.h"

#include <QtEndian>

namespace {

const QByteArray Utf8Bom("\xEF\xBB\xBF", 3);
const QByteArray Utf16LeBom("\xFF\xFE", 2);

QString stripLineEnd(QString text)
{
    // The LF has to go first: in "a\r\n" the CR becomes the last character only after that. A lone
    // CR is removed too.
    if (text.endsWith(u'\n'))
        text.chop(1);
    if (text.endsWith(u'\r'))
        text.chop(1);
    return text;
}

QString decodeUtf16Le(const QByteArray &bytes)
{
    QString text(bytes.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(bytes.constData() + 2 * i));
    return text;
}

} // namespace

// The first character after trimming decides, so "; a=b" is a comment and not a key. A line
// without any of these marks stays Other: lookups pass over it, yet its raw bytes are still
// written back.
IniText::Line IniText::makeLine(QByteArray raw, QString text)
{
    Line line;
    line.raw = std::move(raw);
    line.text = stripLineEnd(std::move(text));
    const QString content = trimBlanksAndTabs(line.text);
    if (content.isEmpty()) {
        line.kind = LineKind::Blank;
    } else if (content.startsWith(u';')) {
        line.kind = LineKind::Comment;
    } else if (content.startsWith(u'[')) {
        line.kind = LineKind::Section;
        // Without a closing bracket the name runs to the end of the line: "[Proxy" has 6
        // characters, so 6 - 1 = 5 are taken.
        const qsizetype close = content.indexOf(u']');
        line.name = trimBlanksAndTabs(
            QStringView(content).sliced(1, (close < 0 ? content.size() : close) - 1));
    } else if (const qsizetype eq = content.indexOf(u'='); eq >= 0) {
        line.kind = LineKind::Key;
        line.name = trimBlanksAndTabs(QStringView(content).first(eq));
    }
    return line;
}

IniText IniText::parse(const QByteArray &data)
{
    IniText result;
    if (data.startsWith(Utf16LeBom)) {
        result.m_utf16 = true;
        result.m_bom = Utf16LeBom;
        const qsizetype size = data.size();
        qsizetype start = 2;
        // Steps of two keep the test on whole UTF-16 units. At an odd offset, the two characters
        // stored as 05 0A 00 01 would seem to contain a line feed.
        for (qsizetype i = 2; i + 1 < size; i += 2) {
            if (data.at(i) == '\n' && data.at(i + 1) == '\0') {
                const QByteArray raw = data.mid(start, i + 2 - start);
                result.m_lines.append(makeLine(raw, decodeUtf16Le(raw)));
                start = i + 2;
            }
        }
        if (start < size) {
            // A stray odd byte at the end stays in the raw line so that it is kept.
            const QByteArray raw = data.mid(start);
            result.m_lines.append(makeLine(raw, decodeUtf16Le(raw)));
        }
        return result;
    }

    qsizetype start = 0;
    if (data.startsWith(Utf8Bom)) {
        result.m_bom = Utf8Bom;
        start = Utf8Bom.size();
    }
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        end = end < 0 ? data.size() : end + 1;
        const QByteArray raw = data.mid(start, end - start);
        result.m_lines.append(makeLine(raw, QString::fromUtf8(raw)));
        start = end;
    }
    return result;
}

qsizetype IniText::findSection(const QString &section) const
{
    const QString wanted = trimBlanksAndTabs(section);
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        if (m_lines[i].kind == LineKind::Section && m_lines[i].name.compare(wanted, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

qsizetype IniText::sectionEnd(qsizetype sectionLine) const
{
    qsizetype i = sectionLine + 1;
    while (i < m_lines.size() && m_lines[i].kind != LineKind::Section)
        ++i;
    return i;
}

qsizetype IniText::findKey(qsizetype sectionLine, const QString &ident) const
{
    const QString wanted = trimBlanksAndTabs(ident);
    const qsizetype end = sectionEnd(sectionLine);
    for (qsizetype i = sectionLine + 1; i < end; ++i) {
        if (m_lines[i].kind == LineKind::Key && m_lines[i].name.compare(wanted, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString IniText::valueAt(qsizetype line) const
{
    const QString &text = m_lines[line].text;
    return text.mid(text.indexOf(u'=') + 1);
}

QByteArray IniText::encode(const QString &text) const
{
    if (!m_utf16)
        return text.toUtf8();
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    return bytes;
}

void IniText::insertLine(qsizetype at, const QString &text)
{
    // Only the last line can lack its line end; it gets one before anything follows it.
    if (at > 0) {
        Line &before = m_lines[at - 1];
        // Without this, the line end appended below would start at an odd offset and shift every
        // later unit by a byte.
        if (m_utf16 && before.raw.size() % 2 != 0)
            before.raw.chop(1); // half a character left by a cut-off file
        // A bare CR already ends the line for readers; completing it keeps the value intact.
        if (!before.raw.endsWith(encode(QStringLiteral("\n"))))
            before.raw += encode(before.raw.endsWith(encode(QStringLiteral("\r"))) ? QStringLiteral("\n")
                                                                                   : QStringLiteral("\r\n"));
    }
    m_lines.insert(at, makeLine(encode(text + QStringLiteral("\r\n")), text));
}

void IniText::setValue(const QString &section, const QString &ident, const QString &value)
{
    const QString keyLine = ident + u'=' + value;
    const qsizetype sectionLine = findSection(section);
    if (sectionLine < 0) {
        insertLine(m_lines.size(), u'[' + section + u']');
        insertLine(m_lines.size(), keyLine);
        return;
    }
    const qsizetype existing = findKey(sectionLine, ident);
    if (existing >= 0) {
        m_lines[existing] = makeLine(encode(keyLine + QStringLiteral("\r\n")), keyLine);
        return;
    }
    // At the end of the section, but in front of trailing blank lines and of a comment block
    // set apart by a blank line: those introduce what follows.
    const qsizetype first = sectionLine + 1;
    qsizetype at = sectionEnd(sectionLine);
    while (at > first && m_lines[at - 1].kind == LineKind::Blank)
        --at;
    qsizetype comments = at;
    while (comments > first && m_lines[comments - 1].kind == LineKind::Comment)
        --comments;
    if (comments < at && comments > first && m_lines[comments - 1].kind == LineKind::Blank) {
        at = comments;
        while (at > first && m_lines[at - 1].kind == LineKind::Blank)
            --at;
    }
    insertLine(at, keyLine);
}

QByteArray IniText::serialize() const
{
    QByteArray data = m_bom;
    for (const Line &line : m_lines)
        data += line.raw;
    return data;
}

#include "text/HandedAddress.h"

#include "text/Trim.h"

#include <QMimeData>
#include <QUrl>

namespace {

// A list this large is no single address, whatever its comments; it is not read at all.
constexpr qsizetype kMaxUriListBytes = 4 * kMaxAddressLength + 4096;

bool breaksLine(char16_t u)
{
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029;
}

} // namespace

QString textFromBytes(QByteArrayView bytes)
{
    QString text = QString::fromUtf8(bytes);
    // Only UTF-8 comes back as the same bytes: what is not became U+FFFD, or was dropped when
    // a sequence was cut short at the end.
    if (text.toUtf8() == bytes)
        return text;
    text.replace(QChar::ReplacementCharacter, QChar(0));
    if (!text.contains(QChar(0)))
        text.append(QChar(0));
    return text;
}

HandedAddress handedAddress(QStringView text)
{
    // Checked before trimming too, so that a megabyte of text costs no copy.
    if (text.size() > 4 * kMaxAddressLength)
        return {HandedOutcome::TooLong, {}};
    const QString trimmed = trimIf(text, [](QChar c) { return c.unicode() <= 32; });
    if (trimmed.isEmpty())
        return {HandedOutcome::Empty, {}};
    if (trimmed.size() > kMaxAddressLength)
        return {HandedOutcome::TooLong, {}};
    for (const QChar c : trimmed) {
        if (breaksLine(c.unicode()))
            return {HandedOutcome::NotOneLine, {}};
    }
    return {HandedOutcome::Ok, trimmed};
}

HandedAddress addressFromUriList(QByteArrayView list)
{
    if (list.size() > kMaxUriListBytes)
        return {HandedOutcome::TooLong, {}};
    QByteArrayView entry;
    qsizetype start = 0;
    while (start < list.size()) {
        qsizetype end = list.indexOf('\n', start);
        if (end < 0)
            end = list.size();
        QByteArrayView line = list.sliced(start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        if (!entry.isEmpty())
            return {HandedOutcome::Several, {}}; // a list of many ends here, unread
        entry = line;
    }
    if (entry.isEmpty())
        return {HandedOutcome::Empty, {}};
    // Entries are ASCII with escapes; read as UTF-8 all the same, should a sender not escape.
    HandedAddress handed = handedAddress(QString::fromUtf8(entry));
    if (handed.outcome == HandedOutcome::Ok && QUrl(handed.address).isLocalFile())
        return {HandedOutcome::LocalFile, {}};
    return handed;
}

HandedAddress addressFromDrop(const QMimeData &data)
{
    const QString uriList = QStringLiteral("text/uri-list");
    if (data.hasFormat(uriList))
        return addressFromUriList(data.data(uriList));
    if (data.hasText())
        return handedAddress(data.text());
    return {HandedOutcome::NoText, {}};
}

#pragma once

#include <QString>
#include <QStringView>

// text without the characters at either end for which drop(c) holds; the inside is untouched.
template <typename Drop> QString trimIf(QStringView text, Drop drop)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && drop(text.at(begin)))
        ++begin;
    while (end > begin && drop(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin).toString();
}

// The settings file's notion of blank: spaces and tabs only.
inline QString trimBlanksAndTabs(QStringView text)
{
    return trimIf(text, [](QChar c) { return c == u' ' || c == u'\t'; });
}

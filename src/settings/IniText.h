#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The lines of an INI file, kept byte for byte so that a write changes only the line it
// means to. UTF-8 unless the file begins with a UTF-16LE byte-order mark.
class IniText final {
public:
    static IniText parse(const QByteArray &data);

    // Index of the first line that opens the section, or -1. Names match without regard to case.
    qsizetype findSection(const QString &section) const;
    // Index of the first line of that section holding the key, or -1.
    qsizetype findKey(qsizetype sectionLine, const QString &ident) const;
    // Everything after the first "=" of a key line, as it stands.
    QString valueAt(qsizetype line) const;

    // Replaces the key's line in place, or adds it at the end of its section, or adds the
    // section at the end; new lines end in CR LF.
    void setValue(const QString &section, const QString &ident, const QString &value);

    QByteArray serialize() const;

private:
    enum class LineKind { Other, Blank, Comment, Section, Key };
    struct Line {
        QByteArray raw; // with its line end, in the file's encoding
        QString text;   // decoded, without the line end
        LineKind kind = LineKind::Other;
        QString name; // section or key name, trimmed
    };

    static Line makeLine(QByteArray raw, QString text);
    QByteArray encode(const QString &text) const;
    qsizetype sectionEnd(qsizetype sectionLine) const;
    void insertLine(qsizetype at, const QString &text);

    bool m_utf16 = false;
    QByteArray m_bom;
    QList<Line> m_lines;
};

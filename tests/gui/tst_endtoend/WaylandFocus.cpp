#include "WaylandFocus.h"
#include "WaylandPointer.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>

namespace {

// "wl_surface@22" in a line (libwayland 1.23 and later write "wl_surface#22"), as a number; -1 if
// absent.
int objectId(const QString &line, const QString &interface, qsizetype from = 0)
{
    static QHash<QString, QRegularExpression> patterns;
    auto it = patterns.find(interface);
    if (it == patterns.end())
        it = patterns.insert(interface,
                             QRegularExpression(QRegularExpression::escape(interface) + "[@#](\\d+)"));
    const QRegularExpressionMatch m = it->match(line, from);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The toplevels' titles by their wl_surface, as the log names them.
class Toplevels final {
public:
    // Takes in a line about a toplevel; false if the line is about something else.
    bool read(const QString &line);
    QString title(int surface) const { return surface < 0 ? QString() : m_titleOfSurface.value(surface); }

private:
    QHash<int, int> m_surfaceOfXdg;      // xdg_surface -> wl_surface
    QHash<int, int> m_surfaceOfToplevel; // xdg_toplevel -> wl_surface
    QHash<int, QString> m_titleOfSurface;
};

bool Toplevels::read(const QString &line)
{
    if (line.contains(QLatin1String(".get_xdg_surface("))) {
        m_surfaceOfXdg.insert(objectId(line, QStringLiteral("xdg_surface"), line.indexOf(QLatin1Char('('))),
                              objectId(line, QStringLiteral("wl_surface")));
    } else if (line.contains(QLatin1String(".get_toplevel("))) {
        m_surfaceOfToplevel.insert(objectId(line, QStringLiteral("xdg_toplevel")),
                                   m_surfaceOfXdg.value(objectId(line, QStringLiteral("xdg_surface")), -1));
    } else if (line.contains(QLatin1String(".set_title(\"")) && objectId(line, QStringLiteral("xdg_toplevel")) >= 0) {
        const qsizetype open = line.indexOf(QLatin1String(".set_title(\"")) + 12;
        m_titleOfSurface.insert(m_surfaceOfToplevel.value(objectId(line, QStringLiteral("xdg_toplevel")), -1),
                                line.mid(open, line.lastIndexOf(QLatin1Char('"')) - open));
    } else {
        return false;
    }
    return true;
}

struct LogLine {
    qsizetype end; // where the line ends in the log
    QString text;
};

// The log's complete lines that name an object; the last line may still be being written.
QList<LogLine> objectLines(const QByteArray &log)
{
    QList<LogLine> lines;
    qsizetype start = 0;
    for (qsizetype end = log.indexOf('\n'); end >= 0; start = end + 1, end = log.indexOf('\n', start)) {
        const QByteArray raw = log.mid(start, end - start);
        if (raw.contains('@') || raw.contains('#'))
            lines.append({end, QString::fromUtf8(raw)});
    }
    return lines;
}

// The two numbers at the end of an enter or motion event: "..., 244.00000000, 81.00000000)".
bool readPosition(const QString &line, double *x, double *y)
{
    static const QRegularExpression position(QStringLiteral("(-?[0-9.]+), (-?[0-9.]+)\\)\\s*$"));
    const QRegularExpressionMatch m = position.match(line);
    if (!m.hasMatch())
        return false;
    *x = m.captured(1).toDouble();
    *y = m.captured(2).toDouble();
    return true;
}

} // namespace

QString waylandKeyboardFocus(const QByteArray &log)
{
    Toplevels toplevels;
    int focused = -1;
    for (const LogLine &line : objectLines(log)) {
        if (toplevels.read(line.text) || objectId(line.text, QStringLiteral("wl_keyboard")) < 0)
            continue;
        if (line.text.contains(QLatin1String(".enter(")))
            focused = objectId(line.text, QStringLiteral("wl_surface"));
        else if (line.text.contains(QLatin1String(".leave(")))
            focused = -1; // always the focused surface; "nil" when the client has already destroyed it
    }
    return toplevels.title(focused);
}

WaylandPointer waylandPointer(const QByteArray &log, qsizetype from)
{
    Toplevels toplevels;
    int over = -1;
    WaylandPointer pointer;
    for (const LogLine &line : objectLines(log)) {
        if (toplevels.read(line.text) || objectId(line.text, QStringLiteral("wl_pointer")) < 0)
            continue;
        const bool enter = line.text.contains(QLatin1String(".enter("));
        if (enter)
            over = objectId(line.text, QStringLiteral("wl_surface"));
        if (line.text.contains(QLatin1String(".leave("))) {
            over = -1;
            pointer.known = false;
        } else if ((enter || line.text.contains(QLatin1String(".motion("))) && line.end >= from && over >= 0
                   && readPosition(line.text, &pointer.x, &pointer.y)) {
            pointer.known = true;
            pointer.title = toplevels.title(over);
        }
    }
    return pointer;
}

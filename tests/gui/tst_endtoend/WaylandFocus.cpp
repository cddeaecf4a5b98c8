#include "WaylandFocus.h"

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

} // namespace

QString waylandKeyboardFocus(const QByteArray &log)
{
    QHash<int, int> surfaceOfXdg;      // xdg_surface -> wl_surface
    QHash<int, int> surfaceOfToplevel; // xdg_toplevel -> wl_surface
    QHash<int, QString> titleOfSurface;
    int focused = -1;
    // The last line may still be being written.
    const QList<QByteArray> lines = log.left(log.lastIndexOf('\n') + 1).split('\n');
    for (const QByteArray &raw : lines) {
        if (!raw.contains('@') && !raw.contains('#'))
            continue;
        const QString line = QString::fromUtf8(raw);
        if (line.contains(QLatin1String(".get_xdg_surface("))) {
            surfaceOfXdg.insert(objectId(line, QStringLiteral("xdg_surface"), line.indexOf(QLatin1Char('('))),
                                objectId(line, QStringLiteral("wl_surface")));
        } else if (line.contains(QLatin1String(".get_toplevel("))) {
            surfaceOfToplevel.insert(objectId(line, QStringLiteral("xdg_toplevel")),
                                     surfaceOfXdg.value(objectId(line, QStringLiteral("xdg_surface")), -1));
        } else if (line.contains(QLatin1String(".set_title(\""))
                   && objectId(line, QStringLiteral("xdg_toplevel")) >= 0) {
            const qsizetype open = line.indexOf(QLatin1String(".set_title(\"")) + 12;
            titleOfSurface.insert(surfaceOfToplevel.value(objectId(line, QStringLiteral("xdg_toplevel")), -1),
                                  line.mid(open, line.lastIndexOf(QLatin1Char('"')) - open));
        } else if (line.contains(QLatin1String(".enter("))
                   && objectId(line, QStringLiteral("wl_keyboard")) >= 0) {
            focused = objectId(line, QStringLiteral("wl_surface"));
        } else if (line.contains(QLatin1String(".leave("))
                   && objectId(line, QStringLiteral("wl_keyboard")) >= 0) {
            // Always the focused surface; "nil" when the client has already destroyed it.
            focused = -1;
        }
    }
    return focused < 0 ? QString() : titleOfSurface.value(focused);
}

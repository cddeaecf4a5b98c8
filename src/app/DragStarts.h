#pragma once

#include <QAbstractNativeEventFilter>
#include <QtGlobal>

// Makes every drag from another program begin anew in this program's windows.
//
// On X11 a drag whose source vanished ends with neither a leave nor a drop. Qt then takes the
// next drag over the same window for the one it knew: the window gets moves but no enter, and
// the widget under the pointer keeps the verdict it gave the vanished drag (a refused drag's
// successor was refused without its data being asked for). So when a drag comes in (XdndEnter),
// the windows are told that any drag they still know has left. On Wayland every drag comes with
// an enter of its own and nothing is needed.
class DragStarts final : public QAbstractNativeEventFilter {
public:
    // Installs the one watcher on the application, once.
    static void watch();

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    explicit DragStarts(quint32 enterAtom) : m_enterAtom(enterAtom) {}

    quint32 m_enterAtom; // XdndEnter
};

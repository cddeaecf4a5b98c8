/*
 * On X11, sends each top-level window a leave event whenever a drag's enter message arrives,
 * before Qt handles that message. State left over from an earlier drag is thus cleared first. On
 * other platforms no filter is installed.
 */
#include "app/DragStarts.h"

#include <QDropEvent>
#include <QGuiApplication>
#include <QWindow>

#include <cstdlib>
#include <utility>
#include <xcb/xcb.h>

namespace {

quint32 xdndEnterAtom()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11)
        return 0;
    // The zero lets the server create the atom if it does not exist yet.
    xcb_connection_t *connection = x11->connection();
    const char name[] = "XdndEnter";
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    const quint32 atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

} // namespace

void DragStarts::watch()
{
    static bool installed = false;
    // Later calls return here, so a second box adds no second filter.
    if (std::exchange(installed, true))
        return;
    const quint32 atom = xdndEnterAtom();
    if (atom != 0)
        qGuiApp->installNativeEventFilter(new DragStarts(atom)); // lives as long as the process
}

bool DragStarts::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events sent by another client, as drag messages are, and must be masked
    // off before comparing.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE
        || static_cast<const xcb_client_message_event_t *>(message)->type != m_enterAtom)
        return false;
    // A window that no drag is over takes the leave as nothing.
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(window, &leave);
    }
    return false; // Qt itself goes on to take the drag in
}

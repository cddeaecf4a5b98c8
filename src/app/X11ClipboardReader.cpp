/*
 * Asks the X server for the clipboard's text on a worker thread and hands it to a callback on the
 * reader's own thread. A read starts a thread that connects, looks up the atoms, makes a window
 * and asks the selection's owner to convert the text, then waits for the notice that it lies on
 * the window's property. The thread leaves its result in a member, which is passed on when the
 * thread's finished signal arrives. A pipe created with the reader lets the destructor break off
 * that wait.
 */
#include "app/X11ClipboardReader.h"

#include "text/HandedAddress.h"

#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

// Text longer than this can be no address (kMaxAddressLength characters of up to three bytes in
// UTF-8); more is not read.
constexpr uint32_t kMaxTextBytes = 3 * kMaxAddressLength + 4;

struct Freed {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, Freed>;

struct Atoms {
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t utf8 = XCB_ATOM_NONE;
    xcb_atom_t property = XCB_ATOM_NONE; // where the owner is to put the text
};

Atoms internAtoms(xcb_connection_t *c)
{
    const char *names[] = {"CLIPBOARD", "UTF8_STRING", "_TAVU_CLIPBOARD_TEXT"};
    // All three requests go out before the first reply is awaited, so the lookup costs one round
    // trip instead of three.
    xcb_intern_atom_cookie_t cookies[3];
    for (int i = 0; i < 3; ++i)
        cookies[i] = xcb_intern_atom(c, 0, uint16_t(strlen(names[i])), names[i]);
    xcb_atom_t atoms[3] = {};
    for (int i = 0; i < 3; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return {atoms[0], atoms[1], atoms[2]};
}

xcb_window_t selectionOwner(xcb_connection_t *c, xcb_atom_t selection)
{
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
}

// An input-only window that receives the owner's answer.
xcb_window_t makeRequestor(xcb_connection_t *c, int screenNumber)
{
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    return window;
}

// The text the owner put on the property; none when it is not UTF-8 text in one piece (a
// transfer in parts, INCR, is only used for more than any address holds).
QString takeProperty(xcb_connection_t *c, xcb_window_t window, const Atoms &atoms)
{
    // The length counts 4-byte units, rounded up: a limit of 10 bytes would ask for 3 units, or 12
    // bytes. Bytes left over mean a longer text, which is dropped whole, not cut. The 1 deletes
    // the property once it has been read to its end.
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c,
        xcb_get_property(c, 1, window, atoms.property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTextBytes / 4 + 1),
        nullptr));
    if (!reply || reply->type != atoms.utf8 || reply->format != 8 || reply->bytes_after != 0)
        return {};
    const auto *bytes = static_cast<const char *>(xcb_get_property_value(reply.get()));
    return QString::fromUtf8(bytes, xcb_get_property_value_length(reply.get()));
}

enum class Wait { Event, Stopped, TimedOut, Failed };

// Waits for the connection to have events, until deadline or until wakeFd is readable.
Wait waitForEvents(xcb_connection_t *c, int wakeFd, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return Wait::TimedOut;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The cast above drops fractions, so 2.7 ms left becomes 2; the added 1 keeps poll from waking
    // just before the deadline.
    const int ready = poll(fds, 2, int(left.count()) + 1);
    if (ready < 0)
        return errno == EINTR ? Wait::Event : Wait::Failed;
    if (fds[1].revents != 0)
        return Wait::Stopped;
    return ready == 0 ? Wait::TimedOut : Wait::Event;
}

// The owner's answer to the request of window: the text, or none when it refused, did not answer
// before deadline, or the read was stopped.
QString awaitAnswer(xcb_connection_t *c, xcb_window_t window, const Atoms &atoms, int wakeFd,
                    Clock::time_point deadline)
{
    for (;;) {
        // The queue is emptied before each wait, because xcb may already have taken events off the
        // socket while fetching replies, and poll would not report those.
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> owned(event);
            // The top bit marks an event sent by another client, as the owner's answer is; masking
            // it turns 159 into 31, the selection notice.
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                continue;
            const auto *notify = reinterpret_cast<const xcb_selection_notify_event_t *>(event);
            if (notify->requestor != window || notify->selection != atoms.clipboard)
                continue;
            return notify->property == XCB_ATOM_NONE ? QString() : takeProperty(c, window, atoms);
        }
        if (xcb_connection_has_error(c) || waitForEvents(c, wakeFd, deadline) != Wait::Event)
            return {};
    }
}

QString readClipboard(const QByteArray &display, std::chrono::milliseconds limit, int wakeFd)
{
    // Taken before connecting, so time spent on the connection and the lookups shortens the wait
    // for the owner.
    const Clock::time_point deadline = Clock::now() + limit;
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
    // Set before the error check, since xcb returns a connection object even on failure and it
    // must be released. Disconnecting also removes the requestor window.
    const auto disconnect = qScopeGuard([c] { xcb_disconnect(c); });
    if (xcb_connection_has_error(c))
        return {};
    const Atoms atoms = internAtoms(c);
    if (atoms.property == XCB_ATOM_NONE || selectionOwner(c, atoms.clipboard) == XCB_WINDOW_NONE)
        return {};
    const xcb_window_t window = makeRequestor(c, screenNumber);
    xcb_convert_selection(c, window, atoms.clipboard, atoms.utf8, atoms.property, XCB_CURRENT_TIME);
    // Without the flush the request could stay in xcb's buffer while the thread waits for its
    // answer.
    xcb_flush(c);
    return awaitAnswer(c, window, atoms, wakeFd, deadline);
}

} // namespace

X11ClipboardReader::X11ClipboardReader(QByteArray display, std::chrono::milliseconds limit)
    : m_display(std::move(display)), m_limit(limit)
{
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
}

X11ClipboardReader::~X11ClipboardReader()
{
    // The byte is never read, so the pipe stays readable and stops even a wait that begins later.
    // The thread must end before the pipe is closed and the members it uses go.
    if (m_thread) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t written = write(m_wake[1], &stop, 1);
        m_thread->wait();
    }
    for (int fd : m_wake) {
        if (fd >= 0)
            close(fd);
    }
}

void X11ClipboardReader::read(Answer answer)
{
    if ((m_thread && m_thread->isRunning()) || m_wake[0] < 0) {
        // Answered from the event loop, so the callback never runs inside read, whichever way the
        // read goes.
        QTimer::singleShot(0, this, [answer = std::move(answer)] { answer(QString()); });
        return;
    }
    m_thread.reset(QThread::create([this] { m_text = readClipboard(m_display, m_limit, m_wake[0]); }));
    // The signal comes from the worker thread and is queued to this object's thread, so m_text is
    // complete when it is read there. Connected before the start so that a quick finish is not
    // missed.
    connect(m_thread.get(), &QThread::finished, this, [this, answer = std::move(answer)] { answer(m_text); });
    m_thread->start();
}

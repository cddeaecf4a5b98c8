/*
 * Turns the first SIGINT or SIGTERM into one call of onStop from the event loop. The constructor
 * claims the file-wide pipe and both signals through install(); onSignal() writes to the pipe, and
 * readPipe() empties it and reports. The pipe's descriptors also mark that an object is active, so
 * a second object gets no notifier and its destructor leaves the first one's setup alone.
 */
#include "cli/StopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signals = 0;
struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};

void onSignal(int signal)
{
    // A second Ctrl+C is for a stop that hangs: the signal's default, at once.
    if (g_signals != 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The raised signal stays blocked while its own handler runs; it strikes on this return,
        // now with the default action.
        return;
    }
    g_signals = 1;
    // write() may change errno just before the interrupted code reads its own error from it.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool install()
{
    // Non-blocking at both ends: the handler can't hang on a full pipe, and readPipe()'s loop ends
    // once the pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_signals = 0;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previousInt);
    ::sigaction(SIGTERM, &action, &g_previousTerm);
    return true;
}

void uninstall()
{
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (g_pipe[0] >= 0 || !install())
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    // The notifier goes first, since uninstall() closes the descriptor it watches.
    delete m_notifier;
    m_notifier = nullptr;
    uninstall();
}

void StopSignals::readPipe()
{
    char bytes[16];
    while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (m_caught)
        return;
    m_caught = true;
    if (onStop)
        onStop();
}

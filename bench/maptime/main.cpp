// Start-up as the user meets it: the time from exec to a program's first top-level window being
// mapped, seen by another X client (this one) through the X server. Several programs are started
// in turn, round after round, so that a change in the machine's load falls on all of them alike.
// Prints every round, then each program's median and its ratio to the first program's.
//
//   bench_maptime [--runs N] NAME=PROGRAM [ARGS...] [-- NAME=PROGRAM [ARGS...]]...
//
// A window counts once the X server reports it mapped and its _NET_WM_PID names the started
// process, so windows of other clients on the same display are not taken for it.
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> mapMs;
};

class XWatch {
public:
    XWatch()
    {
        int screenNumber = 0;
        m_conn = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_conn))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_conn, m_root, XCB_CW_EVENT_MASK, &mask);
        m_pidAtom = internAtom("_NET_WM_PID");
        sync();
    }
    ~XWatch() { xcb_disconnect(m_conn); }
    bool ok() const { return !xcb_connection_has_error(m_conn) && m_pidAtom != XCB_ATOM_NONE; }

    // Makes sure the server has applied every request so far (the event selection above all).
    void sync() { free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr)); }

    // Throws away what earlier programs left in the queue.
    void drain()
    {
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_conn))
            free(e);
    }

    // Waits until a top-level window of pid is mapped; the time it was seen, or nothing when the
    // process ended first or nothing came within the limit.
    std::optional<Clock::time_point> waitForMap(pid_t pid, std::chrono::seconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (Clock::now() < end) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(m_conn)) {
                const bool mapped = isOurMap(e, pid);
                free(e);
                if (mapped)
                    return Clock::now();
            }
            if (xcb_connection_has_error(m_conn) || waitpid(pid, nullptr, WNOHANG) == pid)
                return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            poll(&fd, 1, 50); // the timeout only serves to notice an early exit
        }
        return std::nullopt;
    }

private:
    xcb_atom_t internAtom(const char *name)
    {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
            m_conn, xcb_intern_atom(m_conn, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return atom;
    }

    pid_t windowPid(xcb_window_t w)
    {
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 0, w, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = -1;
        if (r && xcb_get_property_value_length(r) == 4)
            pid = pid_t(*static_cast<uint32_t *>(xcb_get_property_value(r)));
        free(r);
        return pid;
    }

    bool isOurMap(xcb_generic_event_t *e, pid_t pid)
    {
        switch (e->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            // A window manager would map the window inside its frame, out of the root's sight:
            // watch the new window's own structure too.
            auto *c = reinterpret_cast<xcb_create_notify_event_t *>(e);
            if (c->parent == m_root && !c->override_redirect) {
                const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                xcb_change_window_attributes(m_conn, c->window, XCB_CW_EVENT_MASK, &mask);
                xcb_flush(m_conn);
            }
            return false;
        }
        case XCB_MAP_NOTIFY: {
            auto *m = reinterpret_cast<xcb_map_notify_event_t *>(e);
            return !m->override_redirect && windowPid(m->window) == pid;
        }
        default:
            return false;
        }
    }

    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
};

// Ends the started process and whatever it started in its process group.
void stopGroup(pid_t pid)
{
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 99) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Helper processes may outlive the leader by a moment.
    for (int i = 0; i < 100 && kill(-pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
}

// Milliseconds from exec to the window mapped, or a negative value on failure.
double timeOnce(XWatch &x, const Program &p)
{
    x.drain();
    std::vector<char *> argv;
    for (const std::string &a : p.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    setpgid(pid, pid); // also here, so that stopGroup works whichever side ran first
    const std::optional<Clock::time_point> mapped = x.waitForMap(pid, std::chrono::seconds(60));
    stopGroup(pid);
    if (!mapped)
        return -1;
    return std::chrono::duration<double, std::milli>(*mapped - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    int runs = 5;
    std::vector<Program> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--") {
            programs.emplace_back();
        } else if (programs.empty() || programs.back().argv.empty()) {
            if (programs.empty())
                programs.emplace_back();
            const size_t eq = arg.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "bench_maptime: want NAME=PROGRAM, got %s\n", arg.c_str());
                return 2;
            }
            programs.back().name = arg.substr(0, eq);
            programs.back().argv.push_back(arg.substr(eq + 1));
        } else {
            programs.back().argv.push_back(arg);
        }
    }
    if (programs.empty() || programs.back().argv.empty()) {
        std::fprintf(stderr,
                     "usage: bench_maptime [--runs N] NAME=PROGRAM [ARGS...] [-- NAME=PROGRAM ...]\n");
        return 2;
    }
    XWatch x;
    if (!x.ok()) {
        std::fprintf(stderr, "bench_maptime: no X display\n");
        return 2;
    }

    // One start of each first, not counted: it brings the files into the page cache.
    for (Program &p : programs)
        timeOnce(x, p);
    for (int r = 1; r <= runs; ++r) {
        std::printf("round %d:", r);
        for (Program &p : programs) {
            const double ms = timeOnce(x, p);
            if (ms < 0) {
                std::printf("\nbench_maptime: %s showed no window\n", p.name.c_str());
                return 1;
            }
            p.mapMs.push_back(ms);
            std::printf("  %s %6.1f ms", p.name.c_str(), ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const double reference = median(programs.front().mapMs);
    std::printf("exec to window mapped, median of %d:", runs);
    for (const Program &p : programs) {
        std::printf("  %s %6.1f ms", p.name.c_str(), median(p.mapMs));
        if (&p != &programs.front())
            std::printf(" (%.2fx %s)", median(p.mapMs) / reference, programs.front().name.c_str());
    }
    std::printf("\n");
    return 0;
}

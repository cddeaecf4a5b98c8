// How the window answers at start while the clipboard's owner is silent, seen from another X
// client (this one), beside the same with an empty clipboard, round after round in one run.
//
//   bench_clipboard [--runs N] PROGRAM [ARGS...]
//
// Each start: this client first leaves the clipboard empty, or takes it itself and then, like a
// program that copied and hung, never answers a request for it. Once the program's window is
// mapped it is sent three "m" keys and, for its first three seconds, one _NET_WM_PING after the
// other, each as soon as the last is answered (with a silent owner, until three seconds after
// the program asked it). The figures: the longest a ping waited for its answer, the milliseconds
// from the map to the keys showing in the address box (its pixels, read back from the X server),
// and to the program asking the silent owner. No window manager is needed; none should run.
#include <xcb/xcb.h>

#include <algorithm>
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

// The address box in the window, as its description places it, without its frame.
constexpr int kBoxX = 86 + 3, kBoxY = 71 + 3, kBoxWidth = 317 - 6, kBoxHeight = 20 - 6;
constexpr xcb_keysym_t kKeysymM = 0x6d;
// How long after the map, and after the program asked a silent owner, the window is pinged.
constexpr double kPingingMs = 3000;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

class XClient {
public:
    XClient()
    {
        int screenNumber = 0;
        m_c = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        // The answer to a ping comes as a message to the root window for its structure.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        m_owner = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_owner, m_root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_pid = atom("_NET_WM_PID");
        m_clipboard = atom("CLIPBOARD");
        m_protocols = atom("WM_PROTOCOLS");
        m_ping = atom("_NET_WM_PING");
        m_keycodeM = keycodeOf(kKeysymM);
        sync();
    }
    ~XClient() { xcb_disconnect(m_c); }
    bool ok() const { return !xcb_connection_has_error(m_c) && m_keycodeM != 0; }

    void sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    void drain()
    {
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c))
            free(e); // requests for the clipboard among them: never answered
    }

    // silent: this client owns the clipboard and never answers; else nobody owns it.
    std::optional<Clock::time_point> asked() const { return m_asked; }

    void setClipboard(bool silent)
    {
        m_asked.reset();
        xcb_set_selection_owner(m_c, silent ? m_owner : xcb_window_t(XCB_WINDOW_NONE), m_clipboard,
                                XCB_CURRENT_TIME);
        sync();
    }

    // The mapped top-level window of pid, once there is one.
    std::optional<xcb_window_t> waitForMap(pid_t pid, std::chrono::seconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (Clock::now() < end) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
                std::optional<xcb_window_t> mapped;
                if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    auto *m = reinterpret_cast<xcb_map_notify_event_t *>(e);
                    if (!m->override_redirect && windowPid(m->window) == pid)
                        mapped = m->window;
                }
                free(e);
                if (mapped)
                    return mapped;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
            poll(&fd, 1, 50); // only to notice an early exit
        }
        return std::nullopt;
    }

    void sendPing(xcb_window_t window, uint32_t stamp)
    {
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = window;
        m.type = m_protocols;
        m.data.data32[0] = m_ping;
        m.data.data32[1] = stamp;
        m.data.data32[2] = window;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&m));
        xcb_flush(m_c);
    }

    void sendKeys(xcb_window_t window, int count)
    {
        for (int i = 0; i < count; ++i) {
            for (uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
                xcb_key_press_event_t k = {};
                k.response_type = type;
                k.detail = m_keycodeM;
                k.root = m_root;
                k.event = window;
                k.same_screen = 1;
                xcb_send_event(m_c, 1, window, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE,
                               reinterpret_cast<const char *>(&k));
            }
        }
        xcb_flush(m_c);
    }

    // Whether the answer to the ping stamped stamp has come. Notes when the program first asks
    // this client for the clipboard (asked()).
    bool pingAnswered(uint32_t stamp)
    {
        bool answered = false;
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
            if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST && !m_asked)
                m_asked = Clock::now();
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                answered |= m->type == m_protocols && m->data.data32[0] == m_ping
                            && m->data.data32[1] == stamp;
            }
            free(e);
        }
        return answered;
    }

    // Whether the address box shows typed text: painted light, with more pixels that are not
    // light than the text cursor alone has (12 in this box; an "m" has 24 of its own).
    bool boxShowsText(xcb_window_t window)
    {
        xcb_get_image_reply_t *r = xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, kBoxX, kBoxY, kBoxWidth, kBoxHeight, ~0u),
            nullptr);
        if (!r)
            return false;
        const uint8_t *p = xcb_get_image_data(r);
        const int pixels = xcb_get_image_data_length(r) / 4; // 24-bit depth, 32 bits a pixel
        int light = 0;
        for (int i = 0; i < pixels; ++i)
            light += p[4 * i] + p[4 * i + 1] + p[4 * i + 2] > 3 * 200;
        free(r);
        return light > pixels / 2 && pixels - light >= 30;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    xcb_keycode_t keycodeOf(xcb_keysym_t sym)
    {
        const xcb_setup_t *setup = xcb_get_setup(m_c);
        const uint8_t first = setup->min_keycode,
                      count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
        xcb_get_keyboard_mapping_reply_t *r = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, first, count), nullptr);
        if (!r)
            return 0;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(r);
        xcb_keycode_t found = 0;
        for (int k = 0; k < count && !found; ++k) {
            if (syms[k * r->keysyms_per_keycode] == sym)
                found = xcb_keycode_t(first + k);
        }
        free(r);
        return found;
    }

    pid_t windowPid(xcb_window_t w)
    {
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, w, m_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = -1;
        if (r && xcb_get_property_value_length(r) == 4)
            pid = pid_t(*static_cast<uint32_t *>(xcb_get_property_value(r)));
        free(r);
        return pid;
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_window_t m_owner = XCB_WINDOW_NONE;
    xcb_atom_t m_pid = XCB_ATOM_NONE, m_clipboard = XCB_ATOM_NONE;
    xcb_atom_t m_protocols = XCB_ATOM_NONE, m_ping = XCB_ATOM_NONE;
    xcb_keycode_t m_keycodeM = 0;
    std::optional<Clock::time_point> m_asked;
};

void stopGroup(pid_t pid)
{
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
}

struct Figures {
    double pingMs = -1;
    double keyMs = -1;
    double askedMs = -1; // when the program asked for the clipboard
};

Figures startOnce(XClient &x, std::vector<char *> &argv, bool silent, uint32_t round)
{
    x.setClipboard(silent);
    x.drain();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Figures f;
    if (pid < 0)
        return f;
    setpgid(pid, pid);
    const std::optional<xcb_window_t> window = x.waitForMap(pid, std::chrono::seconds(60));
    if (window) {
        const Clock::time_point mapped = Clock::now();
        // Pings one after the other, each once the last is answered, for the first seconds.
        uint32_t stamp = round << 16;
        Clock::time_point pinged = Clock::now();
        x.sendPing(*window, stamp);
        x.sendKeys(*window, 3);
        double longest = 0;
        while (msSince(mapped) < 30000) {
            if (x.pingAnswered(stamp)) {
                longest = std::max(longest, msSince(pinged));
                // Long enough to see a wait for the owner that begins when it is asked.
                const bool ownerSeen = !silent || (x.asked() && msSince(*x.asked()) >= kPingingMs);
                if (msSince(mapped) >= kPingingMs && ownerSeen && f.keyMs >= 0)
                    break;
                pinged = Clock::now();
                x.sendPing(*window, ++stamp);
            }
            if (f.keyMs < 0 && x.boxShowsText(*window))
                f.keyMs = msSince(mapped);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        f.pingMs = msSince(mapped) < 30000 ? longest : -1;
        if (x.asked())
            f.askedMs = std::chrono::duration<double, std::milli>(*x.asked() - mapped).count();
    }
    stopGroup(pid);
    x.setClipboard(false);
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? -1 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char *argv[])
{
    int runs = 3;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--runs") {
        runs = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: bench_clipboard [--runs N] PROGRAM [ARGS...]\n");
        return 2;
    }
    std::vector<char *> command(argv + first, argv + argc);
    command.push_back(nullptr);
    XClient x;
    if (!x.ok()) {
        std::fprintf(stderr, "bench_clipboard: no X display, or no key for \"m\"\n");
        return 1;
    }
    std::vector<double> ping[2], key[2];
    const char *names[2] = {"empty clipboard", "silent owner"};
    std::printf("%-6s %-16s %16s %14s %14s\n", "round", "clipboard", "longest ping ms", "key echo ms",
                "owner asked ms");
    for (int round = 1; round <= runs; ++round) {
        for (int silent = 0; silent < 2; ++silent) {
            const Figures f = startOnce(x, command, silent == 1, uint32_t(round * 2 + silent));
            std::printf("%-6d %-16s %16.1f %14.1f %14.1f\n", round, names[silent], f.pingMs, f.keyMs,
                        f.askedMs);
            std::fflush(stdout);
            if (f.pingMs >= 0)
                ping[silent].push_back(f.pingMs);
            if (f.keyMs >= 0)
                key[silent].push_back(f.keyMs);
        }
    }
    std::printf("medians in ms (-1: not within 30 s of the map)\n");
    for (int silent = 0; silent < 2; ++silent)
        std::printf("%-23s longest ping %8.1f   key echo %8.1f\n", names[silent], median(ping[silent]),
                    median(key[silent]));
    return 0;
}

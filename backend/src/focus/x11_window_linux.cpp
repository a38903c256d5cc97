// Brings a terminal's top-level window to the front with the window
// manager's standard request: the window is found in _NET_CLIENT_LIST by its
// _NET_WM_PID and activated with a _NET_ACTIVE_WINDOW client message. Every
// wait for the display server is bounded.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "focus/linux.h"

namespace tinkerholt {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = WindowOutcome::Kind;

struct ConnectionClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

// The atoms of one connection; wiped on scope exit once initialised.
struct Ewmh {
    xcb_ewmh_connection_t value{};
    bool ready = false;
    ~Ewmh() {
        if (ready) xcb_ewmh_connection_wipe(&value);
    }
};

bool wayland_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
}

// Waits until every reply to the requests sent so far has arrived, or the
// deadline passes. Replies come in order, so the answer to one more request
// vouches for all before it; after this, xcb's blocking reply functions
// return at once.
bool barrier(xcb_connection_t* c, Clock::time_point deadline) {
    const unsigned int seq = xcb_get_input_focus(c).sequence;
    if (xcb_flush(c) <= 0) return false;
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, seq, &reply, &error)) {
            std::free(reply);
            std::free(error);
            return true;
        }
        if (xcb_connection_has_error(c)) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
}

class X11WindowRaiser final : public WindowRaiser {
public:
    explicit X11WindowRaiser(std::chrono::milliseconds limit) : m_limit(limit) {}

    WindowOutcome raise(const std::vector<uint32_t>& pids) override {
        const Kind missing = wayland_session() ? Kind::kWaylandOnly : Kind::kNoWindow;
        if (pids.empty()) return {missing, 0};
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            return {wayland_session() ? Kind::kWaylandOnly : Kind::kNoDisplay, 0};
        }
        const auto deadline = Clock::now() + m_limit;
        int screen = 0;
        Connection c(xcb_connect(nullptr, &screen));
        if (xcb_connection_has_error(c.get())) {
            return {wayland_session() ? Kind::kWaylandOnly : Kind::kNoDisplay, 0};
        }

        Ewmh ewmh;
        xcb_intern_atom_cookie_t* atoms = xcb_ewmh_init_atoms(c.get(), &ewmh.value);
        if (!barrier(c.get(), deadline)) {
            std::free(atoms);
            return {Kind::kTimedOut, 0};
        }
        // Frees `atoms` whatever the outcome.
        if (!xcb_ewmh_init_atoms_replies(&ewmh.value, atoms, nullptr)) return {Kind::kNoDisplay, 0};
        ewmh.ready = true;

        auto list_cookie = xcb_ewmh_get_client_list(&ewmh.value, screen);
        if (!barrier(c.get(), deadline)) return {Kind::kTimedOut, 0};
        xcb_ewmh_get_windows_reply_t clients{};
        if (!xcb_ewmh_get_client_list_reply(&ewmh.value, list_cookie, &clients, nullptr)) {
            // No EWMH window manager keeps a client list: nothing to ask.
            return {missing, 0};
        }
        std::vector<xcb_window_t> windows(clients.windows, clients.windows + clients.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&clients);

        std::vector<xcb_get_property_cookie_t> pid_cookies;
        pid_cookies.reserve(windows.size());
        for (xcb_window_t w : windows) pid_cookies.push_back(xcb_ewmh_get_wm_pid(&ewmh.value, w));
        if (!barrier(c.get(), deadline)) return {Kind::kTimedOut, 0};
        std::vector<uint32_t> owners(windows.size(), 0);
        for (size_t i = 0; i < windows.size(); ++i) {
            xcb_generic_error_t* error = nullptr;
            if (!xcb_ewmh_get_wm_pid_reply(&ewmh.value, pid_cookies[i], &owners[i], &error)) {
                owners[i] = 0;
            }
            std::free(error);
        }

        // The nearest process that owns a window; its first listed window.
        xcb_window_t target = XCB_WINDOW_NONE;
        uint32_t owner = 0;
        for (uint32_t pid : pids) {
            for (size_t i = 0; i < windows.size() && target == XCB_WINDOW_NONE; ++i) {
                if (owners[i] == pid) target = windows[i];
            }
            if (target != XCB_WINDOW_NONE) {
                owner = pid;
                break;
            }
        }
        if (target == XCB_WINDOW_NONE) return {missing, 0};

        xcb_window_t active = XCB_WINDOW_NONE;
        if (!read_active(c.get(), ewmh.value, screen, deadline, active)) {
            return {Kind::kTimedOut, owner};
        }
        if (active == target) return {Kind::kRaised, owner};
        // Source indication 2: a request on the user's behalf from a tool
        // like a pager, which window managers honour without their
        // focus-stealing checks.
        xcb_ewmh_request_change_active_window(&ewmh.value, screen, target,
                                              XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                              active);
        xcb_flush(c.get());

        // Say "raised" only once the window manager says so.
        const auto settle = std::min(deadline, Clock::now() + std::chrono::milliseconds(1500));
        for (;;) {
            if (!read_active(c.get(), ewmh.value, screen, deadline, active)) {
                return {Kind::kTimedOut, owner};
            }
            if (active == target) return {Kind::kRaised, owner};
            if (Clock::now() >= settle) return {Kind::kRefused, owner};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static bool read_active(xcb_connection_t* c, xcb_ewmh_connection_t& ewmh, int screen,
                            Clock::time_point deadline, xcb_window_t& active) {
        auto cookie = xcb_ewmh_get_active_window(&ewmh, screen);
        if (!barrier(c, deadline)) return false;
        active = XCB_WINDOW_NONE;
        xcb_ewmh_get_active_window_reply(&ewmh, cookie, &active, nullptr);
        return true;
    }

    std::chrono::milliseconds m_limit;
};

}  // namespace

std::unique_ptr<WindowRaiser> make_x11_window_raiser(std::chrono::milliseconds time_limit) {
    return std::make_unique<X11WindowRaiser>(time_limit);
}

}  // namespace tinkerholt

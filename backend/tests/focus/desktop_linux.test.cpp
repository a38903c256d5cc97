// Terminal focus on a real X11 desktop: a private Xvfb display with openbox
// as the window manager, xterm windows running fake agents directly, inside
// tmux and inside GNU screen. The window manager's own answer
// (_NET_ACTIVE_WINDOW) is read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "focus/child.h"
#include "focus/focus.h"
#include "ports/lang.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::eventually;
using test::ScopedEnv;
using test::TempDir;

bool on_path(const char* tool) {
    return sys::run_process({"sh", {"-c", "command -v \"$0\"", tool}, {}, {}}).success();
}

// Reads the window manager's properties from the test's own connection.
class Display {
public:
    explicit Display(const std::string& name) : m_c(xcb_connect(name.c_str(), nullptr)) {
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_active = atom("_NET_ACTIVE_WINDOW");
        m_pid = atom("_NET_WM_PID");
        m_list = atom("_NET_CLIENT_LIST");
    }
    ~Display() { xcb_disconnect(m_c); }
    bool ok() const { return !xcb_connection_has_error(m_c); }

    std::vector<uint32_t> windows(xcb_window_t w, xcb_atom_t prop) {
        std::vector<uint32_t> values;
        auto* r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, w, prop, XCB_ATOM_ANY, 0, 1024), nullptr);
        if (r && r->format == 32) {
            auto* data = static_cast<uint32_t*>(xcb_get_property_value(r));
            values.assign(data, data + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return values;
    }
    // The owner of the active window; 0 when there is none.
    uint32_t active_pid() {
        auto active = windows(m_root, m_active);
        if (active.empty() || active[0] == 0) return 0;
        auto pid = windows(active[0], m_pid);
        return pid.empty() ? 0 : pid[0];
    }
    bool has_window_of(uint32_t pid) {
        for (uint32_t w : windows(m_root, m_list)) {
            auto owner = windows(w, m_pid);
            if (!owner.empty() && owner[0] == pid) return true;
        }
        return false;
    }
    bool wm_running() { return !windows(m_root, atom("_NET_SUPPORTING_WM_CHECK")).empty(); }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
    xcb_atom_t m_active = 0, m_pid = 0, m_list = 0;
};

class FocusDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xterm"}) {
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        root = fs::canonical(m_tmp.path());
        for (const char* d : {"home", "run", "a", "b", "c", "d"}) fs::create_directories(root / d);
        fs::permissions(root / "run", fs::perms::owner_all);
        m_env.emplace_back("HOME", (root / "home").string());
        m_env.emplace_back("TMUX_TMPDIR", (root / "run").string());
        m_env.emplace_back("SCREENDIR", (root / "run").string());
        m_env.emplace_back("TMUX", std::nullopt);
        m_env.emplace_back("STY", std::nullopt);
        m_env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
        m_env.emplace_back("XDG_SESSION_TYPE", std::nullopt);

        // A display of our own, so the window manager and the windows meet
        // nothing else.
        const fs::path number = root / "display";
        m_xvfb.emplace(std::vector<std::string>{"sh", "-c",
                                                "exec Xvfb -displayfd 3 -screen 0 1024x768x24 "
                                                "-nolisten tcp 3>\"$0\" 2>/dev/null",
                                                number.string()},
                       root);
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(number, ec) > 0 && !ec;
        }));
        std::ifstream in(number);
        std::string n;
        in >> n;
        display = ":" + n;
        m_env.emplace_back("DISPLAY", display);
        m_openbox.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, root);
        m_display.emplace(display);
        ASSERT_TRUE(m_display->ok());
        ASSERT_TRUE(eventually([&] { return m_display->wm_running(); }));
    }

    void TearDown() override {
        if (on_path("tmux")) sys::run_process({"tmux", {"kill-server"}, {}, {}});
    }

    // An xterm running `argv` in `dir`, once its window is managed.
    Child& xterm(std::vector<std::string> argv, const fs::path& dir) {
        argv.insert(argv.begin(), {"xterm", "-e"});
        auto& child = m_children.emplace_back(std::make_unique<Child>(argv, dir));
        const uint32_t pid = static_cast<uint32_t>(child->pid());
        EXPECT_TRUE(eventually([&] { return m_display->has_window_of(pid); }));
        EXPECT_TRUE(eventually([&] { return m_display->active_pid() == pid; }));
        return *child;
    }

    uint32_t active() { return m_display->active_pid(); }

    const std::string claude = std::string(TH_FAKES_DIR) + "/claude/claude";
    fs::path root;
    std::string display;

private:
    TempDir m_tmp;
    std::list<ScopedEnv> m_env;
    std::optional<Child> m_xvfb;
    std::optional<Child> m_openbox;
    std::optional<Display> m_display;
    std::vector<std::unique_ptr<Child>> m_children;
};

TEST_F(FocusDesktop, RaisesTheXtermOfTheAgentBehind) {
    Child& first = xterm({claude, "--session-id", "desk-one"}, root / "a");
    Child& second = xterm({claude, "--session-id", "desk-two"}, root / "b");
    ASSERT_EQ(active(), static_cast<uint32_t>(second.pid()));

    FocusResult r = focus_session("desk-one", "");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "Brought the xterm window to the front");
    EXPECT_EQ(active(), static_cast<uint32_t>(first.pid()));

    // Found by its folder alone, and back again.
    r = focus_session("unknown", (root / "b").string());
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(active(), static_cast<uint32_t>(second.pid()));
}

TEST_F(FocusDesktop, SwitchesTheTmuxPaneAndRaisesTheClientsXterm) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    const std::string dir = (root / "c").string();
    auto tmux = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-f", "/dev/null"});
        return sys::run_process({"tmux", std::move(args), {}, {}});
    };
    auto current = [&] {
        return std::string(sys::trim(
            tmux({"display-message", "-p", "-t", "th", "#{window_index}.#{pane_index}"}).out));
    };
    ASSERT_TRUE(
        tmux({"new-session", "-d", "-s", "th", "-x", "80", "-y", "24", "sleep", "600"}).success());
    ASSERT_TRUE(tmux({"new-window", "-d", "-t", "th:", "-c", dir, "-e", "PWD=" + dir, claude,
                      "--session-id", "desk-tmux"})
                    .success());
    Child& attached = xterm({"tmux", "attach-session", "-t", "th"}, root);
    Child& other = xterm({claude, "--session-id", "desk-other"}, root / "a");
    ASSERT_EQ(current(), "0.0");
    ASSERT_EQ(active(), static_cast<uint32_t>(other.pid()));

    FocusResult r = focus_session("desk-tmux", dir);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "Switched to the tmux pane and brought its window to the front");
    EXPECT_EQ(current(), "1.0");
    EXPECT_EQ(active(), static_cast<uint32_t>(attached.pid()));
}

TEST_F(FocusDesktop, SelectsTheScreenWindowAndRaisesItsXterm) {
    if (!on_path("screen")) GTEST_SKIP() << "GNU screen is not installed";
    Child& hosting =
        xterm({"screen", "-S", "thdesk", claude, "--session-id", "desk-screen"}, root / "d");
    auto screen = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", "thdesk"});
        return sys::run_process({"screen", std::move(args), {}, {}});
    };
    auto current = [&] { return std::string(sys::trim(screen({"-Q", "number"}).out)); };
    // A second screen window, once the session answers, becomes the current one.
    ASSERT_TRUE(eventually([&] { return current().rfind("0", 0) == 0; })) << current();
    ASSERT_TRUE(screen({"-X", "screen", "sleep", "600"}).success());
    ASSERT_TRUE(eventually([&] { return current().rfind("1", 0) == 0; })) << current();
    Child& other = xterm({claude, "--session-id", "desk-other"}, root / "a");
    ASSERT_EQ(active(), static_cast<uint32_t>(other.pid()));

    FocusResult r = focus_session("desk-screen", "");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "Switched to the screen window and brought its window to the front");
    EXPECT_TRUE(eventually([&] { return current().rfind("0", 0) == 0; })) << current();
    EXPECT_EQ(active(), static_cast<uint32_t>(hosting.pid()));
    screen({"-X", "quit"});
}

}  // namespace
}  // namespace tinkerholt

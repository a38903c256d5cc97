// The Linux order of focus steps with every terminal tool a fake on PATH and
// the process tree, window raise and Konsole's bus faked in memory.
#include <gtest/gtest.h>

#include <map>

#include "focus/fake_tools.h"
#include "focus/linux.h"
#include "ports/lang.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

using test::FakeTools;
using test::PathPrepend;
using Args = std::vector<std::string>;
using Kind = WindowOutcome::Kind;
using BusKind = KonsoleBus::Outcome::Kind;

class OneAgent : public sys::ProcessLister {
public:
    std::optional<std::vector<sys::ProcessEntry>> list() override {
        return std::vector<sys::ProcessEntry>{{42, "claude --session-id S"}};
    }
    std::optional<std::vector<sys::ProcessCwd>> cwds(const std::unordered_set<uint32_t>&,
                                                     std::string_view) override {
        return std::vector<sys::ProcessCwd>{};
    }
};

class EnvOf : public sys::ProcessInspector {
public:
    LaunchEnv env;
    std::optional<LaunchEnv> environment(uint32_t) override { return env; }
    std::optional<std::string> terminal(uint32_t) override { return "pts/1"; }
};

// agent 42 <- shell 40 <- xterm 30; tmux client 60 <- shell 55 <- xterm 50.
class FakeTree : public ProcessTree {
public:
    std::map<uint32_t, std::pair<uint32_t, std::string>> procs{
        {42, {40, "claude"}},       {40, {30, "bash"}}, {30, {1, "xterm"}},
        {60, {55, "tmux: client"}}, {55, {50, "bash"}}, {50, {1, "xterm"}},
    };
    std::optional<uint32_t> parent(uint32_t pid) override {
        auto it = procs.find(pid);
        if (it == procs.end()) return std::nullopt;
        return it->second.first;
    }
    std::string name(uint32_t pid) override {
        auto it = procs.find(pid);
        return it == procs.end() ? "" : it->second.second;
    }
};

class FakeWindows : public WindowRaiser {
public:
    Kind answer = Kind::kRaised;
    std::vector<std::vector<uint32_t>> asked;
    WindowOutcome raise(const std::vector<uint32_t>& pids) override {
        asked.push_back(pids);
        return {answer, pids.empty() ? 0 : pids.back()};
    }
};

class FakeKonsole : public KonsoleBus {
public:
    Outcome answer{BusKind::kDone, {}};
    std::vector<std::tuple<std::string, std::string, int>> calls;
    Outcome set_current_session(const std::string& service, const std::string& window,
                                int session) override {
        calls.emplace_back(service, window, session);
        return answer;
    }
};

const std::vector<uint32_t> kAgentChain{42, 40, 30};
const std::vector<uint32_t> kClientChain{60, 55, 50};
const std::string kPanes = "th:0.0\t/else\nth:1.2\t/p\n";
const std::string kClients = "100\t70\tother\n200\t61\tth\n300\t60\tth\n";

struct Case {
    std::string fault;
    LaunchEnv env = {};
    Kind window = Kind::kRaised;  // what the window manager does
    BusKind bus = BusKind::kDone;
    std::map<std::string, std::string> fails = {};              // tool -> its error output (exit 1)
    std::string hangs = "";                                     // a tool that never answers
    std::map<std::string, std::vector<Args>> calls = {};        // expected argv per tool
    std::vector<std::vector<uint32_t>> raised = {kAgentChain};  // expected raise requests
    bool bus_called = false;
    bool ok = true;
    std::string text = "";
    std::string floods = "";  // a tool that prints without end
};

TEST(FocusLinux, ChoosesTheStepAndSaysWhatHappened) {
    const Args list_panes{"list-panes", "-a", "-F",
                          "#{session_name}:#{window_index}.#{pane_index}\t#{pane_current_path}"};
    const Args list_clients{"list-clients", "-F",
                            "#{client_activity}\t#{client_pid}\t#{client_session}"};
    const Args kitty_focus{"@", "--to", "unix:@k", "focus-window", "--match", "id:7"};
    const LaunchEnv konsole{{"KONSOLE_DBUS_SERVICE", "org.kde.konsole-9"},
                            {"KONSOLE_DBUS_SESSION", "/Sessions/3"},
                            {"KONSOLE_DBUS_WINDOW", "/Windows/1"}};
    std::vector<Case> cases = {
        {
            .fault = "tmux switches the pane and raises the terminal of its latest client",
            .env = {{"TMUX", "/tmp/tmux-0/default,1,0"}, {"PWD", "/p"}, {"KITTY_WINDOW_ID", "7"}},
            .calls = {{"tmux",
                       {list_panes,
                        {"select-window", "-t", "th:1.2"},
                        {"select-pane", "-t", "th:1.2"},
                        list_clients}},
                      {"kitty", {}}},
            .raised = {kClientChain},
            .text = "Switched to the tmux pane and brought its window to the front",
        },
        {
            .fault = "the agent's own pane on its own server, whatever its folder",
            .env = {{"TMUX", "/tmp/own/sock,1,0"}, {"TMUX_PANE", "%5"}, {"PWD", "/elsewhere"}},
            .calls = {{"tmux",
                       {{"display-message", "-p", "-t", "%5",
                         "#{session_name}:#{window_index}.#{pane_index}"},
                        {"select-window", "-t", "%5"},
                        {"select-pane", "-t", "%5"},
                        list_clients}}},
            .raised = {kClientChain},
            .text = "Switched to the tmux pane and brought its window to the front",
        },
        {
            .fault = "a pane switch whose window could not be raised says so and still succeeds",
            .env = {{"TMUX", ""}, {"PWD", "/p"}},
            .window = Kind::kRefused,
            .raised = {kClientChain},
            .text = "Switched to the tmux pane; the window manager did not bring its window to the "
                    "front",
        },
        {
            .fault = "no pane in the folder moves on to the terminal's own interface",
            .env = {{"TMUX", ""},
                    {"PWD", "/nowhere"},
                    {"KITTY_WINDOW_ID", "7"},
                    {"KITTY_LISTEN_ON", "unix:@k"}},
            .calls = {{"tmux", {list_panes}}, {"kitty", {kitty_focus}}},
            .text = "Switched to the kitty window and brought its window to the front",
        },
        {
            .fault = "screen selects the agent's window; Wayland-native windows are named as such",
            .env = {{"STY", "1234.work"}, {"WINDOW", "2"}},
            .window = Kind::kWaylandOnly,
            .calls = {{"screen", {{"-S", "1234.work", "-X", "select", "2"}}}},
            .text =
                "Switched to the screen window; your desktop does not let apps raise other windows",
        },
        {
            .fault = "a screen that refuses is an error carrying its message",
            .env = {{"STY", "1234.work"}, {"WINDOW", "2"}},
            .fails = {{"screen", "No screen session found."}},
            .ok = false,
            .text = "Couldn't switch the GNU screen window: No screen session found.; brought its "
                    "window to the front",
        },
        {
            .fault = "kitty without a socket: the hint, the window still raised, kitty not run",
            .env = {{"KITTY_WINDOW_ID", "7"}},
            .calls = {{"kitty", {}}},
            .ok = false,
            .text =
                "kitty's remote control is off: set allow_remote_control yes and listen_on "
                "unix:@kitty in kitty.conf to switch the tab too; brought its window to the front",
        },
        {
            .fault = "kitty refusing remote control gives its error and the hint",
            .env = {{"KITTY_WINDOW_ID", "7"}, {"KITTY_LISTEN_ON", "unix:@k"}},
            .fails = {{"kitty", "Remote control is disabled"}},
            .calls = {{"kitty", {kitty_focus}}},
            .ok = false,
            .text = "kitty refused remote control (Remote control is disabled): set "
                    "allow_remote_control yes and listen_on unix:@kitty in kitty.conf to switch "
                    "the tab too; brought its window to the front",
        },
        {
            .fault = "WezTerm activates the pane through its client",
            .env = {{"WEZTERM_PANE", "3"}, {"WEZTERM_UNIX_SOCKET", "/run/wez/sock"}},
            .calls = {{"wezterm", {{"cli", "--no-auto-start", "activate-pane", "--pane-id", "3"}}}},
            .text = "Switched to the WezTerm pane and brought its window to the front",
        },
        {
            .fault = "a WezTerm error is passed on",
            .env = {{"WEZTERM_PANE", "3"}},
            .window = Kind::kNoWindow,
            .fails = {{"wezterm", "no pane with id 3"}},
            .ok = false,
            .text = "Couldn't switch the WezTerm pane: no pane with id 3; no window of the "
                    "terminal was found",
        },
        {
            .fault = "Konsole makes the session current over the bus",
            .env = konsole,
            .bus_called = true,
            .text = "Switched to the Konsole tab and brought its window to the front",
        },
        {
            .fault = "a Konsole bus error is passed on",
            .env = konsole,
            .bus = BusKind::kFailed,
            .bus_called = true,
            .ok = false,
            .text =
                "Couldn't switch the Konsole tab: no such object; brought its window to the front",
        },
        {
            .fault = "a Konsole session path without a number leaves only the window",
            .env = {{"KONSOLE_DBUS_SERVICE", "org.kde.konsole-9"},
                    {"KONSOLE_DBUS_SESSION", "/Sessions/"},
                    {"KONSOLE_DBUS_WINDOW", "/Windows/1"}},
            .text = "Brought the xterm window to the front",
        },
        {
            .fault = "any other terminal: its window, named by its program",
            .env = {{"TERM", "xterm-256color"}},
            .text = "Brought the xterm window to the front",
        },
        {
            .fault = "no window among the agent's parents",
            .window = Kind::kNoWindow,
            .ok = false,
            .text = "Couldn't find the terminal window the agent runs in",
        },
        {
            .fault = "a Wayland-native terminal is not claimed as raised",
            .window = Kind::kWaylandOnly,
            .ok = false,
            .text = "Found the terminal, but your desktop does not let apps raise other windows",
        },
        {
            .fault = "a display server that does not answer",
            .window = Kind::kTimedOut,
            .ok = false,
            .text = "Couldn't bring the terminal window to the front; the display server did not "
                    "answer",
        },
        {
            .fault = "a screen that prints without end is stopped, and the text says so",
            .env = {{"STY", "1234.work"}, {"WINDOW", "2"}},
            .raised = {},
            .ok = false,
            .text = "The terminal's answer was too long (screen printed more than 4 MiB and was "
                    "stopped)",
            .floods = "screen",
        },
        {
            .fault = "a Konsole that does not answer on the bus",
            .env = konsole,
            .bus = BusKind::kTimedOut,
            .raised = {},
            .bus_called = true,
            .ok = false,
            .text = "The terminal didn't answer (Konsole gave no reply within 1 s)",
        },
    };
    // Each tool that hangs ends the request with the time-out text.
    const std::pair<std::string, LaunchEnv> hanging[] = {
        {"tmux", {{"TMUX", ""}, {"PWD", "/p"}}},
        {"kitty", {{"KITTY_WINDOW_ID", "7"}, {"KITTY_LISTEN_ON", "unix:@k"}}},
        {"screen", {{"STY", "1234.work"}, {"WINDOW", "2"}}},
        {"wezterm", {{"WEZTERM_PANE", "3"}}},
    };
    for (const auto& [tool, env] : hanging) {
        cases.push_back(
            {.fault = "a hanging " + tool,
             .env = env,
             .hangs = tool,
             .raised = {},
             .ok = false,
             .text = "The terminal didn't answer (" + tool + " gave no reply within 1 s)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        FakeTools tools;
        for (const char* t : {"tmux", "screen", "kitty", "wezterm"}) tools.install(t);
        tools.answer("tmux", "list-panes", kPanes);
        tools.answer("tmux", "list-clients", kClients);
        tools.answer("tmux", "display-message", "th:1.2\n");
        for (const auto& [tool, err] : c.fails) tools.answer(tool, "", "", 1, err);
        if (!c.hangs.empty()) {
            tools.write_script(c.hangs, "#!/bin/sh\nexec sleep 30\n");
        }
        if (!c.floods.empty()) {
            tools.write_script(c.floods, "#!/bin/sh\nexec head -c 100000000 /dev/zero\n");
        }
        PathPrepend path(tools.bin().string());
        OneAgent lister;
        EnvOf inspector;
        inspector.env = c.env;
        FakeTree tree;
        FakeWindows windows;
        windows.answer = c.window;
        FakeKonsole konsole;
        konsole.answer = {c.bus, c.bus == BusKind::kFailed ? "no such object" : ""};
        // A short limit only where something must run out: a busy machine may
        // take longer than that to start a fake tool.
        const bool runs_out = !c.hangs.empty() || c.bus == BusKind::kTimedOut;
        const std::chrono::milliseconds limit =
            runs_out ? std::chrono::milliseconds(300) : std::chrono::seconds(30);
        LinuxDesktop desktop{tree, windows, konsole, limit};

        FocusResult r = focus_session_linux(lister, inspector, desktop, "S", "/p");
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.ok, c.ok);
        for (const auto& [tool, expected] : c.calls) EXPECT_EQ(tools.calls(tool), expected) << tool;
        EXPECT_EQ(windows.asked, c.raised);
        if (c.bus_called) {
            ASSERT_EQ(konsole.calls.size(), 1u);
            EXPECT_EQ(konsole.calls[0], std::make_tuple(std::string("org.kde.konsole-9"),
                                                        std::string("/Windows/1"), 3));
        } else {
            EXPECT_TRUE(konsole.calls.empty());
        }
    }
}

TEST(FocusLinux, WezTermGetsTheAgentsSocket) {
    FakeTools tools;
    tools.write_script("wezterm",
                       "#!/bin/sh\nprintf '%s' \"$WEZTERM_UNIX_SOCKET\" > \"$0.socket\"\n");
    PathPrepend path(tools.bin().string());
    OneAgent lister;
    EnvOf inspector;
    inspector.env = {{"WEZTERM_PANE", "3"}, {"WEZTERM_UNIX_SOCKET", "/run/wez/gui-sock-77"}};
    FakeTree tree;
    FakeWindows windows;
    FakeKonsole konsole;
    LinuxDesktop desktop{tree, windows, konsole};
    EXPECT_TRUE(focus_session_linux(lister, inspector, desktop, "S", "").ok);
    EXPECT_EQ(tools.read_file("bin/wezterm.socket"), "/run/wez/gui-sock-77");
}

TEST(FocusLinux, TextsInJapanese) {
    set_lang_value("ja");
    struct Row {
        LaunchEnv env;
        Kind window;
        std::string text;
    };
    const std::vector<Row> rows = {
        {{{"STY", "1.w"}},
         Kind::kRaised,
         "screen ウィンドウへ移動し、ウィンドウを前面に出しました"},
        {{{"STY", "1.w"}},
         Kind::kWaylandOnly,
         "screen ウィンドウへ移動しました（お使いのデスクトップではアプリが他のウィンドウを前面に"
         "出せません）"},
        {{}, Kind::kRaised, "xterm のウィンドウを前面に出しました"},
        {{},
         Kind::kNoWindow,
         "エージェントが動いているターミナルのウィンドウが見つかりませんでした"},
        {{{"KITTY_WINDOW_ID", "7"}},
         Kind::kRaised,
         "kitty のリモート操作がオフです。kitty.conf に allow_remote_control yes と listen_on "
         "unix:@kitty を設定すると、タブまで切り替えられます（ウィンドウを前面に出しました）"},
    };
    FakeTools tools;
    tools.install("screen");
    PathPrepend path(tools.bin().string());
    for (const auto& row : rows) {
        OneAgent lister;
        EnvOf inspector;
        inspector.env = row.env;
        FakeTree tree;
        FakeWindows windows;
        windows.answer = row.window;
        FakeKonsole konsole;
        LinuxDesktop desktop{tree, windows, konsole};
        EXPECT_EQ(focus_session_linux(lister, inspector, desktop, "S", "").text, row.text);
    }
    EXPECT_EQ(terminal_timed_out("tmux", std::chrono::milliseconds(5000)).text,
              "ターミナルが応答しませんでした（tmux が 5 秒以内に返答しませんでした）");
    set_lang_value("en");
}

TEST(FocusLinux, AncestryStopsAtInitAndAtLoops) {
    FakeTree tree;
    EXPECT_EQ(ancestry(tree, 42), kAgentChain);
    tree.procs = {{5, {6, "a"}}, {6, {5, "b"}}};
    EXPECT_EQ(ancestry(tree, 5), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(ancestry(tree, 1), std::vector<uint32_t>{});
}

// Asked from another machine: the pane or tab is selected and named, no
// window is raised and Konsole's bus is not asked.
TEST(FocusLinux, FromAfarSelectsButRaisesNothing) {
    FakeTools tools;
    tools.install("tmux");
    tools.install("kitty");
    tools.answer("tmux", "list-panes", kPanes);
    tools.answer("tmux", "list-clients", kClients);
    PathPrepend path(tools.bin().string());
    struct Row {
        const char* fault;
        LaunchEnv env;
        bool ok;
        std::string where;
        std::string text;
    } rows[] = {
        {"tmux: selected, nothing said about a window",
         {{"TMUX", ""}, {"PWD", "/p"}},
         true,
         "tmux",
         "Switched to the tmux pane"},
        {"kitty: focused through its socket",
         {{"KITTY_WINDOW_ID", "7"}, {"KITTY_LISTEN_ON", "unix:@k"}},
         true,
         "kitty",
         "Switched to the kitty window"},
        {"Konsole is left alone: nothing to select from afar",
         {{"KONSOLE_DBUS_SERVICE", "org.kde.konsole-9"},
          {"KONSOLE_DBUS_SESSION", "/Sessions/3"},
          {"KONSOLE_DBUS_WINDOW", "/Windows/1"}},
         false,
         "",
         "The agent's terminal has no pane or tab to select (tmux, screen, kitty, WezTerm)"},
    };
    for (const auto& row : rows) {
        OneAgent lister;
        EnvOf inspector;
        inspector.env = row.env;
        FakeTree tree;
        FocusResult r = focus_session_from_afar_linux(lister, inspector, tree, "S", "");
        EXPECT_EQ(r.ok, row.ok) << row.fault;
        EXPECT_EQ(r.where, row.where) << row.fault;
        EXPECT_EQ(r.text, row.text) << row.fault;
    }
}

TEST(FocusLinux, RaisesTheTerminalThatRunsSshToTheHost) {
    struct Row {
        const char* command;
        const char* dest;
        bool match;
    } rows[] = {
        {"ssh devbox", "devbox", true},
        {"/usr/bin/ssh -p 2222 bob@devbox tmux attach", "devbox", true},
        {"ssh bob@devbox", "alice@devbox", false},  // another user's login
        {"ssh devbox2", "devbox", false},
        {"ssh -J devbox other", "devbox", true},  // reaches it on the way: close enough
        {"ssh bob@devbox", "ssh://bob@devbox:2222", true},
        {"ssh [::1]", "ssh://[::1]:22", true},
        {"ssh -o Hostname=devbox x", "devbox", false},
    };
    for (const auto& row : rows) {
        std::vector<std::string_view> words;
        std::string_view text = row.command;
        for (size_t at = 0; at <= text.size();) {
            size_t sp = std::min(text.find(' ', at), text.size());
            words.push_back(text.substr(at, sp - at));
            at = sp + 1;
        }
        EXPECT_EQ(ssh_runs_to(words, row.dest), row.match) << row.command << " / " << row.dest;
    }

    // The user's own ssh in an xterm, and this program's feed connection,
    // which must not raise this program's own window.
    class Ssh : public sys::ProcessLister {
    public:
        std::optional<std::vector<sys::ProcessEntry>> list() override {
            return std::vector<sys::ProcessEntry>{{70, "ssh -T -- devbox tinkerholt feed"},
                                                  {80, "ssh devbox"}};
        }
        std::optional<std::vector<sys::ProcessCwd>> cwds(const std::unordered_set<uint32_t>&,
                                                         std::string_view) override {
            return std::vector<sys::ProcessCwd>{};
        }
    } lister;
    FakeTree tree;
    tree.procs[70] = {99, "ssh"};
    tree.procs[99] = {1, "tinkerholt"};
    tree.procs[80] = {55, "ssh"};
    FakeWindows windows;
    EXPECT_EQ(raise_ssh_window(lister, tree, windows, "devbox", 99).kind, Kind::kRaised);
    EXPECT_EQ(windows.asked, (std::vector<std::vector<uint32_t>>{{80, 55, 50}}));
}

}  // namespace
}  // namespace tinkerholt

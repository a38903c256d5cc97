// Terminal focus against a real tmux server on a private socket, with a fake
// agent running in one of its panes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "focus/fake_tools.h"
#include "focus/focus.h"
#include "focus/focus_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/process.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::PathPrepend;
using test::TempDir;

using EnvGuard = test::ScopedEnv;

// A tmux server whose socket lives in a private folder; killed at the end.
class TmuxServer {
public:
    explicit TmuxServer(const fs::path& socket_dir)
        : m_tmpdir("TMUX_TMPDIR", socket_dir.c_str()), m_outer("TMUX", std::nullopt) {}
    ~TmuxServer() { tmux({"kill-server"}); }

    sys::RunResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-f", "/dev/null"});
        return sys::run_process({"tmux", std::move(args), {}, {}});
    }
    std::string query(const std::string& target, const std::string& format) const {
        auto r = tmux({"display-message", "-p", "-t", target, format});
        return std::string(sys::trim(r.out));
    }

private:
    EnvGuard m_tmpdir;
    EnvGuard m_outer;  // a tmux around the test run must not be the one used
};

bool tmux_available() { return sys::run_process({"tmux", {"-V"}, {}, {}}).success(); }

TEST(FocusTmux, SelectsTheWindowAndPaneOfTheAgent) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    for (const char* d : {"sock", "home", "a", "b", "c d"}) fs::create_directories(root / d);
    EnvGuard home("HOME", (root / "home").c_str());
    // Records any attempt to raise a terminal application; there is none here.
    FakeTools tools;
    tools.install("open");
    PathPrepend path(tools.bin().string());

    TmuxServer server(root / "sock");
    const std::string a = (root / "a").string(), b = (root / "b").string(),
                      agent_dir = (root / "c d").string();
    const std::string claude = std::string(TH_FAKES_DIR) + "/claude/claude";
    const std::string session = "7f9c2c1e-5d2b-4c55-9a57-focus-tmux";
    ASSERT_TRUE(server
                    .tmux({"new-session", "-d", "-s", "th", "-x", "80", "-y", "24", "-c", a,
                           "sleep", "600"})
                    .success());
    ASSERT_TRUE(server.tmux({"new-window", "-d", "-t", "th:", "-c", b, "sleep", "600"}).success());
    // The agent: second pane of the second window, started with its folder in
    // PWD as a shell would export it.
    ASSERT_TRUE(server
                    .tmux({"split-window", "-d", "-t", "th:1", "-c", agent_dir, "-e",
                           "PWD=" + agent_dir, claude, "--session-id", session})
                    .success());
    ASSERT_EQ(server.query("th", "#{window_index}.#{pane_index}"), "0.0");
    ASSERT_EQ(server.query("th:1", "#{pane_index}"), "0");

    // Wait until the agent is listed with its command line (a busy machine
    // may list the pane's process before it has become the agent) and its
    // folder is known to tmux.
    auto lister = sys::make_default_process_lister();
    auto inspector = sys::make_default_process_inspector();
    auto agent_listed = [&] {
        for (const auto& entry : lister->list().value_or(std::vector<sys::ProcessEntry>{})) {
            if (entry.command.find(session) != std::string::npos) return true;
        }
        return false;
    };
    for (int i = 0; i < 1000; ++i) {
        if (server.query("th:1.1", "#{pane_current_path}") == agent_dir && agent_listed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // As the page command answers, with this build's own process sources.
    CommandResult answer = focus_session_answer(session, agent_dir);
    EXPECT_TRUE(answer.ok) << answer.value;
    // No client is attached, so no terminal shows the pane.
    EXPECT_EQ(answer.value, "Switched to the tmux pane; no window of the terminal was found");
    EXPECT_EQ(server.query("th", "#{window_index}.#{pane_index}"), "1.1");
    EXPECT_TRUE(tools.calls("open").empty());

    // The agent's pane terminal is named as ps names it, and its folder
    // (with a space) is read whole.
    std::optional<uint32_t> pid;
    for (const auto& entry : lister->list().value_or(std::vector<sys::ProcessEntry>{})) {
        if (entry.command.find(session) != std::string::npos) pid = entry.pid;
    }
    ASSERT_TRUE(pid);
    auto tty = inspector->terminal(*pid);
    ASSERT_TRUE(tty);
    EXPECT_EQ(tty->rfind("pts/", 0), 0u) << *tty;
    EXPECT_EQ(*tty, sys::trim(sys::make_tool_process_inspector()->terminal(*pid).value_or("")));
    auto env = inspector->environment(*pid).value_or(LaunchEnv{});
    EXPECT_EQ(env_lookup(env, "PWD"), agent_dir);
    EXPECT_TRUE(env_lookup(env, "TMUX"));

    // The same agent found by its folder alone, after moving away again.
    server.tmux({"select-window", "-t", "th:0"});
    FocusResult r = focus_session(*lister, *inspector, "no-such-session", agent_dir);
    EXPECT_EQ(r.text, "Switched to the tmux pane");
    EXPECT_EQ(server.query("th", "#{window_index}.#{pane_index}"), "1.1");
}

}  // namespace
}  // namespace tinkerholt

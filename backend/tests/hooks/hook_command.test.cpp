// The real program, run as Claude Code runs it, and read back as the app
// reads it.
#include "hooks/hook_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hooks/event_log.h"
#include "support/fake_process.h"
#include "support/temp_dir.h"
#include "sys/clock.h"
#include "sys/process.h"

namespace tinkerholt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kProgram = std::string(TH_BINARY_DIR) + "/tinkerholt";

struct Home {
    TempDir dir;
    fs::path state() const { return dir.path() / "state"; }
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", dir.path().string()}, {"XDG_STATE_HOME", state().string()}};
    }
    sys::RunResult run(std::vector<std::string> args,
                       std::optional<std::string> input = std::nullopt) const {
        return sys::run_process({kProgram, std::move(args), env(), std::move(input)});
    }
    // The hook run as Claude Code runs it on a busy machine: its input pipe
    // is open at once, the event comes `delay_ms` later.
    sys::RunResult run_hook_late(std::string input, int delay_ms) const {
        // The delay is turned into seconds for `sleep`: 2500 ms gives "2.500000", since
        // std::to_string prints a double with six decimals.
        const std::string wait = std::to_string(delay_ms / 1000.0);
        // The subshell sleeps and only then lets cat pass the input on, so the hook meets an open
        // but silent stdin for the whole delay. kProgram is given as $0, and "$0" keeps a path
        // with spaces as one word.
        return sys::run_process(
            {"sh", {"-c", "(sleep " + wait + "; cat) | \"$0\" hook", kProgram}, env(), input});
    }
    // Counts the lines of the event log below state()/tinkerholt. A log that was never made opens
    // as a failed stream and counts 0.
    size_t logged() const {
        std::ifstream in(hooks::log_path(state() / "tinkerholt"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

// Builds the event JSON by pasting strings, so an id can be huge or odd without a library refusing
// it. `extra` must start with a comma to add fields: event("Stop", "s1") ends in
// "hook_event_name":"Stop"}.
std::string event(std::string_view name, std::string_view id, std::string_view extra = "") {
    return R"({"session_id":")" + std::string(id) +
           R"(","transcript_path":"/x.jsonl","cwd":"/w","permission_mode":"default","hook_event_name":")" +
           std::string(name) + "\"" + std::string(extra) + "}";
}

// All cases share one Home and run in order. The log count therefore builds up, and each case
// checks the running total, so a case that should log nothing is caught when it logs.
TEST(HookCommand, SilentAndSuccessfulWhateverItIsFed) {
    struct Case {
        const char* why;
        std::optional<std::string> input;
        bool logged;
        // A nonzero delay sends the case through run_hook_late, which dereferences `input`, so
        // such a case must carry one.
        int delay_ms = 0;  // the input comes this much after the hook starts
    };
    // 2 << 20 is 2 MiB of 'x', far more than a pipe's buffer holds at once.
    const std::string huge_response(2 << 20, 'x');
    const Case cases[] = {
        {"PreToolUse", event("PreToolUse", "s1", R"(,"tool_name":"Bash","tool_input":{})"), true},
        {"PermissionRequest", event("PermissionRequest", "s1", R"(,"tool_name":"Bash")"), true},
        {"PostToolUse with a big result",
         event("PostToolUse", "s1",
               R"(,"tool_name":"Read","tool_response":")" + huge_response + "\""),
         true},
        {"PostToolUseFailure", event("PostToolUseFailure", "s1", R"(,"tool_name":"Bash")"), true},
        {"Notification", event("Notification", "s1", R"(,"notification_type":"permission_prompt")"),
         true},
        {"UserPromptSubmit", event("UserPromptSubmit", "s1", R"(,"prompt":"hi")"), true},
        {"Stop", event("Stop", "s1", R"(,"stop_hook_active":false)"), true},
        {"SessionStart", event("SessionStart", "s1", R"(,"source":"startup")"), true},
        {"SessionEnd", event("SessionEnd", "s1", R"(,"reason":"exit")"), true},
        {"an event we do not follow", event("PreCompact", "s1"), false},
        {"no session id", R"({"hook_event_name":"Stop"})", false},
        {"a huge session id", event("Stop", std::string(100000, 'a')), false},
        {"not JSON", "]]]", false},
        {"empty input", "", false},
        {"no input at all (/dev/null)", std::nullopt, false},
        // 200 hooks at once on two cores can take that long to be fed.
        {"an event fed late", event("PermissionRequest", "s2", R"(,"tool_name":"Bash")"), true,
         2500},
    };
    Home home;
    size_t want = 0;
    for (const auto& c : cases) {
        auto r =
            c.delay_ms ? home.run_hook_late(*c.input, c.delay_ms) : home.run({"hook"}, c.input);
        // Accepted or not, every input must leave the hook with a zero exit code and nothing on
        // stdout or stderr.
        EXPECT_TRUE(r.success()) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_EQ(r.err, "") << c.why;
        // The bool adds 0 or 1 to the expected count.
        want += c.logged;
        EXPECT_EQ(home.logged(), want) << c.why;
    }
}

// Patient, but never stuck: input that never ends still ends the hook.
TEST(HookCommand, InputThatNeverEndsEndsTheHookInTime) {
    // One byte of unfinished JSON, with the write end kept open: the hook never sees the input
    // end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "{", 1), 1);
    // run_hook runs on its own thread, so the test can bound its wait instead of hanging with it.
    auto done = std::async(std::launch::async, [&] {
        hooks::HookOptions options;
        // The hook should give up after 300 ms; the 20 s bound leaves wide room on a loaded
        // machine.
        options.patience = std::chrono::milliseconds(300);
        return hooks::run_hook(fds[0], options);
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ::close(fds[1]);  // lets a hook that did not give up end, so the test does
    // Giving up still counts as success: exit code 0.
    EXPECT_EQ(done.get(), 0);
    ::close(fds[0]);
}

TEST(HookCommand, AFolderItCannotUseIsNoError) {
    Home home;
    // The state folder is a file: nothing can be logged, and that is fine.
    std::ofstream(home.state()) << "";
    auto r = home.run({"hook"}, event("Stop", "s1"));
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out + r.err, "");
}

std::string iso_ago(uint64_t seconds) {
    // Now minus `seconds`, formatted as UTC with a fixed .000 fraction; iso_ago(2) dates the
    // transcript line two seconds back.
    std::time_t t = static_cast<std::time_t>(sys::now_ms() / 1000 - seconds);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
    return buf;
}

// The one session of `status --json`.
nlohmann::json status_of(const Home& home, const std::string& id) {
    // A parse of output that is not JSON throws, failing the test. A missing session comes back as
    // JSON null.
    auto r = home.run({"status", "--json"});
    EXPECT_TRUE(r.success()) << r.err;
    for (const auto& s : nlohmann::json::parse(r.out)) {
        if (s["session_id"] == id) return s;
    }
    return nullptr;
}

TEST(HookCommand, EventsTurnALiveSessionWaitingAndBack) {
    Home home;
    // A unique id, so agents of other test runs on this machine never match.
    const std::string id =
        "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(sys::now_ms());
    // The agent's working folder, which the transcript names as its cwd.
    const fs::path cwd = home.dir.path() / "w";
    fs::create_directories(cwd);
    // The transcript's last entry is a two-second-old assistant tool_use, so status reads the
    // session as working before any hook arrives.
    home.dir.write(".claude/projects/-w/" + id + ".jsonl",
                   R"({"type":"assistant","sessionId":")" + id + R"(","cwd":")" + cwd.string() +
                       R"(","timestamp":")" + iso_ago(2) +
                       R"(","message":{"content":[{"type":"tool_use","name":"Bash"}]}})"
                       "\n");
    // A running process with claude's command line, the session id and cwd; the session only
    // counts as live with it.
    test::FakeProcess agent(test::fake_claude_path(), {"claude", "--session-id", id}, {}, cwd);

    auto s = status_of(home, id);
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s["state"], "working");
    EXPECT_EQ(s["waiting_for"], "");

    // The hooks' own results are not checked here; the status that follows shows whether they took
    // effect.
    home.run({"hook"}, event("PreToolUse", id, R"(,"tool_name":"Bash")"));
    home.run(
        {"hook"},
        event(
            "Notification", id,
            R"(,"message":"Claude needs your permission to use Bash","notification_type":"permission_prompt")"));
    // PreToolUse then a permission_prompt Notification: waiting for approval, with the tool from
    // PreToolUse.
    s = status_of(home, id);
    EXPECT_EQ(s["state"], "waiting");
    EXPECT_EQ(s["waiting_for"], "approval");
    EXPECT_EQ(s["tool"], "Bash");

    // PostToolUse ends the wait, and the session is working again.
    home.run({"hook"}, event("PostToolUse", id, R"(,"tool_name":"Bash")"));
    s = status_of(home, id);
    EXPECT_EQ(s["state"], "working");
    EXPECT_EQ(s["waiting_for"], "");

    home.run({"hook"}, event("SessionEnd", id, R"(,"reason":"exit")"));
    // SessionEnd must take effect at once, not on a later scan of the transcript.
    EXPECT_EQ(status_of(home, id)["state"], "idle") << "ended without waiting for the scan";
}

}  // namespace
}  // namespace tinkerholt

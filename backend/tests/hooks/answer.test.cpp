// Answering permission prompts: what the hook and the app say to each other,
// and the hook against a stand-in app on a test socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hooks/answer_wire.h"
#include "hooks/hook_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/fd.h"

namespace tinkerholt::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// These are the exact bytes the hook prints. The tests compare them whole, so key order and
// spacing are part of the contract.
const std::string kAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
const std::string kDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user denied this in Tinkerholt."}}})";

// This builds a PermissionRequest hook input for session s-1 running Bash "npm test". The `extra`
// text goes before the closing brace, so it must start with a comma.
std::string prompt_input(std::string_view extra = "") {
    return R"({"session_id":"s-1","transcript_path":"/t/s-1.jsonl","cwd":"/w",)"
           R"("permission_mode":"default","hook_event_name":"PermissionRequest",)"
           R"("tool_name":"Bash","tool_input":{"command":"npm test","description":"Test"})" +
           std::string(extra) + "}";
}

// request_text picks the field shown for each tool and falls back to the tool name when that field
// is missing, not a string, not JSON, or only controls. Each result is then sent through ask_line
// and parse_ask_line, which clean the request again. The request must come back unchanged, so any
// text request_text produces is left as it is by that second cleaning.
TEST(AnswerWire, TheRequestInWords) {
    struct Case {
        const char* why;
        const char* tool;
        std::string input;
        std::string want;
    };
    // 400 characters exceed the 300 limit. The expected text is 299 x's plus the ellipsis, so the
    // ellipsis counts as one of the 300 characters.
    const std::string long_command(400, 'x');
    const Case cases[] = {
        {"Bash shows its command", "Bash", R"({"command":"rm -rf build"})", "rm -rf build"},
        {"Edit, Write and Read their path", "Edit", R"({"file_path":"/w/a.c","old_string":"x"})",
         "/w/a.c"},
        {"Write", "Write", R"({"file_path":"/w/b.txt","content":"big"})", "/w/b.txt"},
        {"Read", "Read", R"({"file_path":"/etc/hosts"})", "/etc/hosts"},
        {"WebFetch its address", "WebFetch", R"({"url":"https://example.com/x","prompt":"p"})",
         "https://example.com/x"},
        {"another tool its name", "mcp__db__query", R"({"sql":"drop table x"})", "mcp__db__query"},
        {"a missing field falls back to the name", "Bash", R"({"cmd":"ls"})", "Bash"},
        {"a field of another type falls back to the name", "Bash", R"({"command":["ls"]})", "Bash"},
        {"input that is not JSON", "Bash", "nope", "Bash"},
        // A heredoc or a multi-line script is shown on one line.
        {"newlines and tabs become spaces", "Bash",
         R"({"command":"  cat <<EOF\nhi\tthere\nEOF  "})", "cat <<EOF hi there EOF"},
        // A command could read as another one; the marks show instead.
        {"reordering marks are shown, not obeyed", "Bash",
         "{\"command\":\"echo \xe2\x80\xae"
         "txt.exe\"}",
         "echo \xef\xbf\xbdtxt.exe"},
        {"300 characters at most, the last an ellipsis", "Bash",
         R"({"command":")" + long_command + R"("})", std::string(299, 'x') + "…"},
        {"exactly 300 is kept whole", "Bash", R"({"command":")" + std::string(300, 'y') + R"("})",
         std::string(300, 'y')},
        {"escapes are read", "Bash", R"({"command":"caf\u00e9 \"q\""})", "café \"q\""},
        // What the hook sends the app reads back the same: no space left at an end.
        {"controls at the ends are trimmed", "Bash", R"({"command":"\u0007ls -l\u001b"})", "ls -l"},
        {"only controls fall back to the name", "Bash", R"({"command":"\u0001\u0002"})", "Bash"},
    };
    for (const auto& c : cases) {
        const std::string got = request_text(c.tool, c.input);
        EXPECT_EQ(got, c.want) << c.why;
        // The agent id is empty and the session is "s", so only the request text is under test in
        // the round trip.
        auto back = parse_ask_line(ask_line({"s", "", c.tool, got}));
        ASSERT_TRUE(back) << c.why;
        EXPECT_EQ(back->request, got) << c.why;
    }
}

// A subagent id that fails the checks becomes "unknown" instead of dropping the prompt. Rejected
// inputs are another event, a session id starting with a slash, an input that is not an object,
// and a tool_input with nothing to show.
TEST(AnswerWire, ThePromptFromClaudeCode) {
    auto ask = parse_permission_ask(prompt_input());
    ASSERT_TRUE(ask);
    EXPECT_EQ(*ask, (PermissionAsk{"s-1", "", "Bash", "npm test"}));
    auto sub = parse_permission_ask(prompt_input(R"(,"agent_id":"a7f3","agent_type":"Explore")"));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->agent_id, "a7f3");
    // A subagent with an id we cannot use is still a subagent: its dialog
    // waits for the hook, so the short limit applies.
    EXPECT_EQ(parse_permission_ask(prompt_input(R"(,"agent_id":"../x")"))->agent_id, "unknown");
    EXPECT_FALSE(parse_permission_ask(R"({"hook_event_name":"PreToolUse","session_id":"s"})"));
    EXPECT_FALSE(
        parse_permission_ask(R"({"hook_event_name":"PermissionRequest","session_id":"/x"})"));
    EXPECT_FALSE(parse_permission_ask("[]"));
    // A prompt with nothing to show is left to the terminal.
    EXPECT_FALSE(parse_permission_ask(
        R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_input":{}})"));
    // A tool name of only a space with an empty request is refused on the wire as well.
    EXPECT_FALSE(parse_ask_line(R"({"session_id":"s","agent_id":"","tool":" ","request":""})"));
}

// Claude Code sends its questions and plans as permission prompts too: as
// recorded from the pinned version, only the tool call is one to answer.
TEST(AnswerWire, ClaudeCodesQuestionsAndPlansAreNoPromptToAllow) {
    // The fixture is read from the source tree. If the file were missing, asked would stay 0 and
    // the count check below would fail, so this test cannot pass on no input.
    std::ifstream in(std::string(TH_SOURCE_DIR) +
                     "/backend/tests/fixtures/claude-code/plan/hooks.jsonl");
    int asked = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"PermissionRequest\"") == std::string::npos) continue;
        ++asked;
        // Only the first 200 characters of a failing line are printed, to keep the failure output
        // short.
        EXPECT_FALSE(parse_permission_ask(line)) << line.substr(0, 200);
    }
    EXPECT_EQ(asked, 2) << "AskUserQuestion and ExitPlanMode";
    EXPECT_TRUE(is_answerable_tool("Bash"));
    EXPECT_FALSE(is_answerable_tool("AskUserQuestion"));
    EXPECT_FALSE(is_answerable_tool("ExitPlanMode"));
}

// ask_line ends its line with a newline. The parsers take a line without it, hence the substr that
// cuts the last character.
TEST(AnswerWire, LinesBetweenHookAndApp) {
    const PermissionAsk ask{"s-1", "a7", "Bash", "ls \"-l\""};
    const std::string line = ask_line(ask);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(parse_ask_line(std::string_view(line).substr(0, line.size() - 1)), ask);
    struct Case {
        const char* why;
        std::string line;
    };
    // A refused line yields no ask rather than a partial one. This covers a missing or wrongly
    // typed field, a session id with a path part, an agent id with a space, and a line longer than
    // kMaxWireLine.
    const Case refused[] = {
        {"not JSON", "hello"},
        {"a field missing", R"({"session_id":"s","tool":"Bash","request":"ls"})"},
        {"a field of another type",
         R"({"session_id":"s","agent_id":"","tool":"Bash","request":7})"},
        {"a session id that could be a path",
         R"({"session_id":"../s","agent_id":"","tool":"Bash","request":"ls"})"},
        {"an implausible agent id",
         R"({"session_id":"s","agent_id":"a b","tool":"Bash","request":"ls"})"},
        {"too long", R"({"session_id":"s","agent_id":"","tool":"Bash","request":")" +
                         std::string(kMaxWireLine, 'x') + R"("})"},
    };
    for (const auto& c : refused) EXPECT_FALSE(parse_ask_line(c.line)) << c.why;
    // What the app sends in a request's text is cut and cleaned again.
    auto cleaned =
        parse_ask_line(R"({"session_id":"s","agent_id":"","tool":"Bash","request":"a\nb"})");
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->request, "a b");

    // Every Answer value round-trips through answer_line and parse_answer_line.
    for (Answer a : {Answer::Allow, Answer::Deny, Answer::Always, Answer::Moot}) {
        const std::string l = answer_line(a);
        EXPECT_EQ(parse_answer_line(std::string_view(l).substr(0, l.size() - 1)), a);
    }
    // Each of these fails to parse. An unknown value, a trailing space, a space after the brace
    // and an extra field are all refused, so only the exact form answer_line writes is accepted.
    for (const char* garbage :
         {"", "allow", R"({"answer":"always allow"})", R"({"answer":"allow"} )",
          R"({ "answer":"allow"})", R"({"answer":"allow","x":1})"}) {
        EXPECT_FALSE(parse_answer_line(garbage)) << garbage;
    }
    EXPECT_EQ(decision_output(Answer::Allow), kAllow);
    EXPECT_EQ(decision_output(Answer::Deny), kDeny);
    // Moot prints nothing at all, the same as no app or no answer in the socket rows below.
    EXPECT_EQ(decision_output(Answer::Moot), "");
}

// As the pinned Claude Code offers it for `sh script.sh`.
const std::string kScriptRule =
    R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"sh script.sh"}],)"
    R"("behavior":"allow","destination":"localSettings"})";
// This is the suggestion copied verbatim into updatedPermissions, which is the bytes the hook
// prints for an "always" on kScriptRule.
const std::string kAlways =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[)" +
    kScriptRule + "]}}}";

// Of the suggestions Claude Code makes with a prompt, only one that saves an
// allow rule to a settings file is an "always"; it is worded from its rules
// and comes back to Claude Code exactly as it came.
TEST(AnswerWire, AlwaysAllowFromTheSuggestions) {
    struct Case {
        const char* why;
        std::string suggestions;  // the permission_suggestions array
        std::string always, scope;
        std::string suggestion;  // "" for none
    };
    // This builds one addRules suggestion from a rules array, a destination and a behavior that
    // defaults to allow.
    auto rule = [](std::string rules, std::string where, std::string behavior = "allow") {
        return R"({"type":"addRules","rules":)" + rules + R"(,"behavior":")" + behavior +
               R"(","destination":")" + where + R"("})";
    };
    const std::string session_only =
        R"({"type":"addDirectories","directories":["/w"],"destination":"session"},)"
        R"({"type":"setMode","mode":"acceptEdits","destination":"session"})";
    const std::string webfetch = rule(R"([{"toolName":"WebFetch"}])", "userSettings");
    // localSettings and projectSettings both read as "project", and userSettings reads as "user".
    // A Bash rule shows its content alone, another tool shows Tool(content), and several rules are
    // joined with ", ". Session or cliArg destinations, deny rules, empty or toolless rules,
    // non-string content, an oversized suggestion and a non-array give no "always".
    const Case cases[] = {
        {"a rule for this project", "[" + kScriptRule + "]", "sh script.sh", "project",
         kScriptRule},
        {"a rule for the user everywhere", "[" + webfetch + "]", "WebFetch", "user", webfetch},
        {"a tool's rule with its content",
         "[" +
             rule(R"([{"toolName":"WebFetch","ruleContent":"domain:example.com"}])",
                  "projectSettings") +
             "]",
         "WebFetch(domain:example.com)", "project",
         rule(R"([{"toolName":"WebFetch","ruleContent":"domain:example.com"}])",
              "projectSettings")},
        {"several rules in one",
         "[" +
             rule(
                 R"([{"toolName":"Bash","ruleContent":"npm test *"},{"toolName":"Bash","ruleContent":"npm run *"}])",
                 "localSettings") +
             "]",
         "npm test *, npm run *", "project",
         rule(
             R"([{"toolName":"Bash","ruleContent":"npm test *"},{"toolName":"Bash","ruleContent":"npm run *"}])",
             "localSettings")},
        // What Claude Code 2.1.328 offers for touch, mkdir or a redirection.
        {"folders and a mode for this session only", "[" + session_only + "]", "", "", ""},
        {"the first that saves a rule", "[" + session_only + "," + kScriptRule + "]",
         "sh script.sh", "project", kScriptRule},
        {"a rule for this session only",
         "[" + rule(R"([{"toolName":"Bash","ruleContent":"ls"}])", "session") + "]", "", "", ""},
        {"a rule of the command line's own",
         "[" + rule(R"([{"toolName":"Bash","ruleContent":"ls"}])", "cliArg") + "]", "", "", ""},
        {"a deny rule", "[" + rule(R"([{"toolName":"Bash"}])", "localSettings", "deny") + "]", "",
         "", ""},
        {"no rules", "[" + rule("[]", "localSettings") + "]", "", "", ""},
        {"a rule without a tool", "[" + rule(R"([{"ruleContent":"ls"}])", "localSettings") + "]",
         "", "", ""},
        {"a rule content of another type",
         "[" + rule(R"([{"toolName":"Bash","ruleContent":7}])", "localSettings") + "]", "", "", ""},
        {"a suggestion too large to carry",
         "[" +
             rule(R"([{"toolName":"Bash","ruleContent":")" + std::string(5000, 'x') + R"("}])",
                  "localSettings") +
             "]",
         "", "", ""},
        {"not a list", "{}", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The output starts as "left over", so rows expecting "" prove the parser overwrote it
        // rather than leaving it alone.
        std::string suggestion = "left over";
        auto ask = parse_permission_ask(
            prompt_input(",\"permission_suggestions\":" + c.suggestions), &suggestion);
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->always, c.always);
        EXPECT_EQ(ask->always_scope, c.scope);
        EXPECT_EQ(suggestion, c.suggestion);
        // The app hears of it, and the hook alone keeps what it saves.
        const std::string line = ask_line(*ask);
        EXPECT_EQ(parse_ask_line(std::string_view(line).substr(0, line.size() - 1)), *ask);
        // The line carries always and always_scope but not the raw suggestion: no "destination"
        // key reaches the app.
        EXPECT_EQ(line.find("destination"), std::string::npos);
    }
    EXPECT_EQ(decision_output(Answer::Always, kScriptRule), kAlways);
    // Always with an empty suggestion prints nothing, so the hook decides nothing.
    EXPECT_EQ(decision_output(Answer::Always, ""), "") << "nothing to save: nothing decided";
    // An app of an earlier release says nothing of "always".
    auto old = parse_ask_line(R"({"session_id":"s","agent_id":"","tool":"Bash","request":"ls"})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->always, "");
    auto odd = parse_ask_line(
        R"({"session_id":"s","agent_id":"","tool":"Bash","request":"ls","always":"ls","always_scope":"everywhere"})");
    ASSERT_TRUE(odd);
    // An always_scope outside the known values clears `always`, so the app never shows an offer
    // with a scope it cannot name.
    EXPECT_EQ(odd->always, "") << "a place it does not know";
}

// The rows fit a 2 s margin under the entry's timeout (120 → 118). For a subagent the wait is the
// smaller of that and 20 s (120 → 20, 10 → 8). A timeout of 2 s or less leaves no positive wait.
TEST(AnswerWire, HowLongTheHookWaits) {
    EXPECT_EQ(answer_wait(120s, false), 118s);
    EXPECT_EQ(answer_wait(120s, true), 20s) << "a subagent's dialog waits for the hook";
    EXPECT_EQ(answer_wait(10s, true), 8s);
    EXPECT_LE(answer_wait(2s, false).count(), 0) << "no time left: no wait";
}

// An app on the test socket that does what a row asks.
class StandInApp {
public:
    // Each value fixes what serve does after a full line arrives. Reply returns at once, which
    // closes the connection. Nothing and ReplyAndHold keep the connection open until the
    // destructor sets m_stop.
    enum class Does {
        Reply,        // reads the prompt, then sends `reply`
        HangUp,       // reads the prompt, then closes
        Nothing,      // reads the prompt and never answers
        ReplyAndHold  // sends `reply` without a newline and holds the line open
    };

    // The socket is bound and listening before the thread starts, so a hook run right after
    // construction finds a listener. Failures are reported with EXPECT, and the test then goes on
    // to its own checks.
    StandInApp(const fs::path& dir, Does does, std::string reply = {})
        : m_does(does), m_reply(std::move(reply)) {
        sockaddr_un addr{};
        EXPECT_TRUE(socket_address(answers_socket(dir), addr));
        m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_listen.get(), 4), 0);
        m_thread = std::thread([this] { serve(); });
    }
    // m_stop is set before the shutdown, so a serve loop waiting in poll or in the hold loop sees
    // it. The shutdown is there to wake an accept4 still blocked when no hook connected, so join
    // can return.
    ~StandInApp() {
        m_stop = true;
        ::shutdown(m_listen.get(), SHUT_RDWR);
        m_thread.join();
    }
    // The prompt as it came, without its newline; "" when none came.
    std::string received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // serve takes one connection only. It reads in 100 ms poll slices so a stop request is seen
    // while it waits. It keeps reading until a newline arrives, and returns without recording
    // anything if the peer closes first (read gives 0) or errors.
    void serve() {
        sys::UniqueFd conn(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        std::string got;
        char buf[512];
        while (got.find('\n') == std::string::npos) {
            pollfd p{conn.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                if (m_stop) return;
                continue;
            }
            ssize_t n = ::read(conn.get(), buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            // The line is stored under the mutex because received() is called from the test thread
            // while this runs on m_thread.
            m_received = got.substr(0, got.find('\n'));
        }
        if (m_does == Does::HangUp) return;
        if (m_does == Does::Reply || m_does == Does::ReplyAndHold) {
            // The reply goes out as given. Rows with a newline send a complete answer line, and
            // rows without one test a partial line.
            sys::write_all(conn.get(), m_reply);
        }
        if (m_does == Does::Reply) return;
        while (!m_stop) std::this_thread::sleep_for(20ms);
    }

    Does m_does;
    std::string m_reply;
    sys::UniqueFd m_listen;
    std::atomic<bool> m_stop{false};
    // The mutex is mutable so the const received() can lock it. It guards m_received only.
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

struct HookRun {
    // status stays -1 unless run_hook returned.
    int status = -1;
    std::string out;
    std::chrono::milliseconds took{};
};

// The hook in this process, fed `input` as Claude Code feeds it.
HookRun run_hook_with(const std::string& input, HookOptions options) {
    // The whole input is written and the write end closed before run_hook starts, so the hook
    // reads to end of file. The output is only drained after run_hook returns. Both steps rely on
    // the pipe holding the short inputs and outputs used here without blocking.
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    sys::write_all(in[1], input);
    ::close(in[1]);
    options.out_fd = out[1];
    const auto start = Clock::now();
    HookRun r;
    r.status = run_hook(in[0], options);
    // took covers run_hook alone, not pipe setup or draining, and is what ends_within is compared
    // against.
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(in[0]);
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
    ::close(out[0]);
    return r;
}

// Each row: what the app does (or which app or folder there is), and the
// hook's output and exit status, exactly, and that it ends within its limit.
TEST(HookAnswers, TheHookAgainstATestSocket) {
    using Does = StandInApp::Does;
    // NoApp creates no listener. FolderOfAnotherUser gives the folder to uid 4242.
    // AppOfAnotherUser tells the hook to expect a uid other than the app's real one.
    enum class Setup { App, NoApp, FolderOfAnotherUser, AppOfAnotherUser };
    struct Case {
        const char* why;
        Setup setup;
        Does does;
        std::string reply;
        std::string input;
        int timeout_s;
        std::string want;
        std::chrono::milliseconds ends_within;
        bool needs_root = false;
    };
    const std::string prompt = prompt_input();
    const std::string sub_prompt = prompt_input(R"(,"agent_id":"a7f3")");
    // For the 3 s rows, answer_wait gives about 1 s, which is inside the 5 s bound. The subagent
    // row waits for subagent_wait, 600 ms. The "no app" and refusal rows must end within 1 s
    // because the hook never waits on a socket there.
    const Case cases[] = {
        {"allow", Setup::App, Does::Reply, answer_line(Answer::Allow), prompt, 120, kAllow, 5s},
        {"deny", Setup::App, Does::Reply, answer_line(Answer::Deny), prompt, 120, kDeny, 5s},
        {"moot: the session moved on", Setup::App, Does::Reply, answer_line(Answer::Moot), prompt,
         120, "", 5s},
        {"the app goes away mid-wait", Setup::App, Does::HangUp, "", prompt, 120, "", 5s},
        {"no app", Setup::NoApp, Does::Nothing, "", prompt, 120, "", 1s},
        // As root the folder is given away for real; the hook never connects.
        {"a folder of another user", Setup::FolderOfAnotherUser, Does::Reply,
         answer_line(Answer::Allow), prompt, 120, "", 1s, true},
        // The peer check, at its seam: the app is taken to run as someone else.
        {"an app of another user", Setup::AppOfAnotherUser, Does::Reply, answer_line(Answer::Allow),
         prompt, 120, "", 1s},
        {"the limit: 2 s before the entry's timeout", Setup::App, Does::Nothing, "", prompt, 3, "",
         5s},
        {"a subagent's short limit", Setup::App, Does::Nothing, "", sub_prompt, 120, "", 5s},
        {"always: the rule Claude Code offered", Setup::App, Does::Reply,
         answer_line(Answer::Always),
         prompt_input(",\"permission_suggestions\":[" + kScriptRule + "]"), 120, kAlways, 5s},
        {"always, where none was offered", Setup::App, Does::Reply, answer_line(Answer::Always),
         prompt, 120, "", 5s},
        {"garbage from the socket", Setup::App, Does::Reply, "{\"answer\":\"always allow\"}\n",
         prompt, 120, "", 5s},
        {"a decision without its newline, then silence", Setup::App, Does::ReplyAndHold,
         R"({"answer":"allow"})", prompt, 3, "", 5s},
        {"an endless line", Setup::App, Does::ReplyAndHold, std::string(20000, 'a'), prompt, 120,
         "", 5s},
        // Only a permission prompt waits; other events never connect.
        {"another event", Setup::App, Does::Reply, answer_line(Answer::Allow),
         R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Bash"})", 120, "", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Giving the folder to uid 4242 needs root, so that row is skipped otherwise.
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir tmp;
        test::ScopedEnv state("XDG_STATE_HOME", (tmp.path() / "state").string());
        const fs::path dir = tmp.path() / "run" / "tinkerholt";
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        std::optional<StandInApp> app;
        // The app binds before any chown below, while the folder still belongs to the test.
        if (c.setup != Setup::NoApp) app.emplace(dir, c.does, c.reply);
        if (c.setup == Setup::FolderOfAnotherUser) {
            ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
        }

        HookOptions options;
        options.answer_timeout = std::chrono::seconds(c.timeout_s);
        options.answers_dir = dir;
        options.subagent_wait = 600ms;
        // The hook is told the app runs as a uid one above ours, so the connected peer's uid
        // cannot match.
        if (c.setup == Setup::AppOfAnotherUser) options.app_uid = ::geteuid() + 1;
        const HookRun r = run_hook_with(c.input, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want);
        EXPECT_LT(r.took, c.ends_within) << "never held up past its limit";
        if (c.setup == Setup::FolderOfAnotherUser || c.setup == Setup::AppOfAnotherUser) {
            // In both refusal rows the app may still be listening, but it must not have received a
            // prompt.
            EXPECT_EQ(app->received(), "") << "nothing was handed over";
        }
        // Only App rows fed the plain prompt check what arrived. It must parse back to the ask the
        // hook built from that prompt.
        if (c.setup == Setup::App && c.input == prompt) {
            EXPECT_EQ(parse_ask_line(app->received()),
                      (PermissionAsk{"s-1", "", "Bash", "npm test"}));
        }
    }
}

// Without the answering form of the entry the hook is what it always was:
// it never looks for an app.
TEST(HookAnswers, APlainEntryNeverWaits) {
    // answer_timeout is left unset, which per CommandLineOptions is what an entry without
    // --timeout gives. The app here would allow, yet it hears nothing and nothing is printed.
    TempDir tmp;
    test::ScopedEnv state("XDG_STATE_HOME", (tmp.path() / "state").string());
    const fs::path dir = tmp.path() / "tinkerholt";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    StandInApp app(dir, StandInApp::Does::Reply, answer_line(Answer::Allow));
    HookOptions options;
    options.answers_dir = dir;
    const HookRun r = run_hook_with(prompt_input(), options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(app.received(), "");
}

// Only a positive whole number in range sets the timeout. Zero, a negative number, trailing
// characters, an empty value and an overflowing value all give none. Other arguments before it do
// not stop it from being read.
TEST(HookAnswers, CommandLineOptions) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> seconds;
    } cases[] = {
        {{}, std::nullopt},
        {{"--timeout=120"}, 120},
        {{"--timeout=30"}, 30},
        {{"--timeout=0"}, std::nullopt},
        {{"--timeout=-5"}, std::nullopt},
        {{"--timeout=12x"}, std::nullopt},
        {{"--timeout="}, std::nullopt},
        {{"--timeout=99999999999"}, std::nullopt},
        {{"--verbose", "--timeout=60"}, 60},
    };
    for (auto& c : cases) {
        // argv holds only the options, with no program name ahead of them. data() on the non-const
        // strings gives the char* that hook_options takes.
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(a.data());
        const HookOptions o = hook_options(static_cast<int>(argv.size()), argv.data());
        const std::optional<int> got =
            o.answer_timeout ? std::optional(static_cast<int>(o.answer_timeout->count()))
                             : std::nullopt;
        EXPECT_EQ(got, c.seconds) << (c.args.empty() ? "" : c.args.back());
    }
}

// The folder is refused when it is missing, owned by another uid than the one given, of a mode
// other than 0700 (its refusal names 0711 here), or reached through a symbolic link. A relative
// XDG_RUNTIME_DIR gives no folder at all.
TEST(HookAnswers, FoldersTheSocketMayNotLiveIn) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "d";
    EXPECT_NE(answers_dir_refusal(dir, ::geteuid()), std::nullopt) << "missing";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(answers_dir_refusal(dir, ::geteuid()), std::nullopt);
    EXPECT_NE(answers_dir_refusal(dir, ::geteuid() + 1)->find("another user"), std::string::npos);
    ::chmod(dir.c_str(), 0711);
    EXPECT_NE(answers_dir_refusal(dir, ::geteuid())->find("mode 0711"), std::string::npos);
    fs::create_directory_symlink(dir, tmp.path() / "link");
    EXPECT_NE(answers_dir_refusal(tmp.path() / "link", ::geteuid())->find("symbolic link"),
              std::string::npos);
    test::ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
    EXPECT_EQ(answers_dir(), std::nullopt) << "only an absolute path";
}

}  // namespace
}  // namespace tinkerholt::hooks

// Claude Code's status line: what it hands the command, what we keep of it,
// what we print, the user's own command run inside ours, and what the fleet
// makes of the figures.
#include "hooks/statusline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// The built binary, run as a separate process so the status-line command is tested the way Claude
// Code starts it, with JSON on stdin.
const std::string kProgram = std::string(TH_BINARY_DIR) + "/tinkerholt";

// What Claude Code hands a status-line command, as documented, with rate
// limits (a subscriber's) or without them (before the first answer, or an
// API key).
std::string input(const std::string& id, bool rates = true,
                  const std::string& usage = R"({"input_tokens":8,)"
                                             R"("output_tokens":1200,)"
                                             R"("cache_creation_input_tokens":2000,)"
                                             R"("cache_read_input_tokens":82000})") {
    // The `id` goes into both session_id and the transcript file name, and `usage` is spliced in
    // raw as current_usage, so passing "null" gives an input with no current usage yet.
    std::string text =
        R"({"hook_event_name":"Status","session_id":")" + id +
        R"(","transcript_path":"/h/.claude/projects/-w-webapp/)" + id +
        R"(.jsonl","cwd":"/w/webapp","model":{"id":"claude-opus-4-6","display_name":"Opus"},)"
        R"("workspace":{"current_dir":"/w/webapp","project_dir":"/w/webapp"},)"
        R"("version":"2.1.92","output_style":{"name":"default"},)"
        R"("cost":{"total_cost_usd":1.25,"total_duration_ms":60000},)"
        R"("context_window":{"total_input_tokens":261000,"total_output_tokens":18000,)"
        R"("context_window_size":200000,"used_percentage":42,"remaining_percentage":58,)"
        R"("current_usage":)" +
        usage + "}";
    // The rate limits go inside the outer object after context_window has closed; the final "}"
    // closes the whole input either way.
    if (rates) {
        text += R"(,"rate_limits":{"five_hour":{"used_percentage":17.4,"resets_at":1781290000},)"
                R"("seven_day":{"used_percentage":36,"resets_at":1781730000}})";
    }
    return text + "}";
}

TEST(StatusLineInput, ReadsWhatWeUseAndNothingElse) {
    auto in = parse_status_line_input(input("s-1"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->session_id, "s-1");
    EXPECT_EQ(in->project, "webapp");
    // The context is input plus both cache counts from current_usage: 8 + 2,000 + 82,000 = 84,008.
    // The 1,200 output tokens are not counted.
    EXPECT_EQ(in->context_tokens, 84'008u);
    EXPECT_EQ(in->context_limit, 200'000u);
    EXPECT_EQ(in->context_percent, 42.0);
    ASSERT_TRUE(in->five_hour && in->seven_day);
    // The parsed five-hour share keeps its fraction (17.4); only the printed line rounds it.
    EXPECT_EQ(*in->five_hour, (RateWindow{17.4, 1781290000}));
    EXPECT_EQ(in->seven_day->resets_at, 1781730000u);
    // The line shows the project (the last folder of cwd), the context share and the five-hour
    // share rounded to a whole percent; the seven-day figure is parsed but not printed.
    EXPECT_EQ(status_line_text(*in), "webapp · ctx 42% used · 5h 17% used");

    in = parse_status_line_input(input("s-1", false, "null"));
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->five_hour || in->seven_day);
    EXPECT_EQ(in->context_tokens, 84'000u);  // no usage yet: from the share
    EXPECT_EQ(status_line_text(*in), "webapp · ctx 42% used");

    // Each case pairs raw JSON with the exact line expected, and `why` labels a failure. In the
    // first, 300,000 of a 1,000,000 window gives 30%, and 99.6 rounds up to 100.
    struct Case {
        const char* why;
        const char* json;
        const char* line;
    } cases[] = {
        {"a 1M window and a reset time as text",
         R"({"session_id":"a","cwd":"/w/api","context_window":{"context_window_size":1000000,)"
         R"("current_usage":{"input_tokens":300000}},"rate_limits":{"five_hour":)"
         R"({"used_percentage":99.6,"resets_at":"2026-01-02T03:04:05Z"}}})",
         "api · ctx 30% used · 5h 100% used"},
        {"odd fields are left out, never a crash",
         R"({"session_id":"../../etc","cwd":7,"context_window":"full","rate_limits":)"
         R"({"five_hour":{"resets_at":5},"seven_day":null}})",
         ""},
        {"control characters never reach the terminal", R"({"cwd":"/w/a\u001b[31mb"})", "a [31mb"},
    };
    // Wrongly typed fields are dropped rather than failing the parse, so the second case still
    // parses and prints an empty line. In the third, the escape byte comes out as a space, so the
    // colour sequence prints as plain text.
    for (const auto& c : cases) {
        auto odd = parse_status_line_input(c.json);
        ASSERT_TRUE(odd) << c.why;
        EXPECT_EQ(status_line_text(*odd), c.line) << c.why;
    }
    // A session id like "../../etc" is not kept, so session_id comes back empty.
    auto odd = parse_status_line_input(cases[1].json);
    EXPECT_EQ(odd->session_id, "");  // not an id we would keep
    // A reset time given as ISO text is converted to epoch seconds, the same unit as the numeric
    // resets_at values.
    auto text_reset = parse_status_line_input(cases[0].json);
    EXPECT_EQ(text_reset->five_hour->resets_at, 1767323045u);
    // Only a JSON object counts: unparsable text and a top-level array both give no input.
    EXPECT_FALSE(parse_status_line_input("not json"));
    EXPECT_FALSE(parse_status_line_input("[1]"));
}

TEST(StatusLineState, KeepsTheNewestSessionsOfTheLastDay) {
    // Times are in milliseconds. Session i is stamped now - 1000 * (70 - i), so s0 is the oldest
    // (70 s back) and s69 the newest (1 s back).
    const uint64_t now = 1'800'000'000'000;
    StatusLineState state;
    StatusLineInput in;
    for (int i = 0; i < 70; ++i) {
        in.session_id = "s" + std::to_string(i);
        in.context_tokens = static_cast<uint64_t>(i);
        // merge_status_line takes the state by value and returns the merged one, so it is moved in
        // and reassigned.
        state = merge_status_line(std::move(state), in, now - 1000 * (70 - i));
    }
    // "old" sits one millisecond past the keep window, so age alone must remove it even though it
    // was added last.
    state.sessions["old"] = SessionFigures{now - kStatusLineKeepMs - 1, 5, 200'000};
    in.session_id = "s69";
    in.five_hour = RateWindow{10, 0};
    // After this merge both limits hold. "old" is gone by age, and the count is cut to
    // kMaxStatusLineSessions by dropping the least recent, so s5 falls out while s6 stays.
    state = merge_status_line(std::move(state), in, now);
    EXPECT_EQ(state.sessions.size(), kMaxStatusLineSessions);
    EXPECT_FALSE(state.sessions.contains("old"));
    EXPECT_FALSE(state.sessions.contains("s5"));  // among the oldest
    EXPECT_TRUE(state.sessions.contains("s6"));
    // Account rates are stored with the merge time as at_ms.
    ASSERT_TRUE(state.rates);
    EXPECT_EQ(state.rates->at_ms, now);

    // An input without rate limits leaves the account's last ones.
    in.five_hour.reset();
    in.session_id = "s70";
    state = merge_status_line(std::move(state), in, now + 5);
    // at_ms is still now, not now + 5, which shows the stored rates were left untouched.
    EXPECT_EQ(state.rates->at_ms, now);
}

// run_statusline in this process, fed `text` as Claude Code feeds it.
std::string run_in_process(const TempDir& dir, const std::string& text,
                           const std::vector<std::string>& wrapped,
                           std::chrono::milliseconds limit = 5s) {
    // The input is written to a file and opened as stdin. The output file is created 0600 and
    // truncated, so each call returns only its own line.
    const fs::path in_path = dir.write("input.json", text);
    const fs::path out_path = dir.path() / "out.txt";
    // O_CLOEXEC closes these descriptors on exec, so a wrapped command cannot inherit them by
    // accident.
    int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // State goes under dir/state and `limit` bounds the wrapped command. The call must return 0
    // whatever the wrapped command does.
    EXPECT_EQ(run_statusline(in, out, wrapped, dir.path() / "state", 2s, limit), 0);
    ::close(in);
    ::close(out);
    return test::file_text(out_path);
}

TEST(StatusLineCommand, KeepsTheFiguresPrivatelyAndPrintsOneLine) {
    TempDir home;
    const fs::path state = home.path() / "state";
    // HOME and XDG_STATE_HOME point into the temp dir, so the figures land under state/tinkerholt
    // and no real user state is touched.
    auto run = [&](const std::string& text) {
        return sys::run_process(
            {kProgram,
             {"statusline"},
             {{"HOME", home.path().string()}, {"XDG_STATE_HOME", state.string()}},
             text});
    };
    auto first = run(input("s-1"));
    ASSERT_TRUE(first.success()) << first.err;
    EXPECT_EQ(first.out, "webapp · ctx 42% used · 5h 17% used\n");
    EXPECT_EQ(run(input("s-2", false)).out, "webapp · ctx 42% used\n");
    // Nothing known: still a line, never an empty status line.
    EXPECT_EQ(run("garbage").out, "tinkerholt\n");
    // A valid object with a wrongly typed cwd gives an empty line, which the command replaces with
    // the program name, just as for unparsable input.
    EXPECT_EQ(run(R"({"cwd":7})").out, "tinkerholt\n");

    const fs::path dir = state / "tinkerholt";
    struct stat st {};
    // The state file must be 0600 and its folder 0700, so only the owner can read them.
    ASSERT_EQ(::stat(status_line_path(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto kept = read_status_line_state(dir);
    ASSERT_TRUE(kept);
    // Only s-1 and s-2 are kept, since the garbage and cwd-only inputs carried no session id.
    ASSERT_EQ(kept->sessions.size(), 2u);
    EXPECT_EQ(kept->sessions["s-1"].context_tokens, 84'008u);
    EXPECT_EQ(kept->sessions["s-2"].context_limit, 200'000u);
    ASSERT_TRUE(kept->rates && kept->rates->five_hour);
    // The rates come from s-1, the only input that had any. The later inputs without rates left
    // them in place.
    EXPECT_EQ(kept->rates->five_hour->used_percentage, 17.4);

    // A state file others may write, or a link, is not believed.
    ::chmod(status_line_path(dir).c_str(), 0666);
    EXPECT_FALSE(read_status_line_state(dir));
    ::chmod(status_line_path(dir).c_str(), 0600);
    fs::rename(status_line_path(dir), dir / "real.json");
    fs::create_symlink(dir / "real.json", status_line_path(dir));
    // A symlink is refused even though its target has mode 0600.
    EXPECT_FALSE(read_status_line_state(dir));
}

TEST(StatusLineCommand, RunsTheUsersOwnCommandInsideOurs) {
    TempDir dir;
    // The fallback is our own line with its newline, exactly as the command prints it alone.
    const std::string ours = "webapp · ctx 42% used · 5h 17% used\n";
    // Ours replaces theirs whenever theirs exits non-zero, prints only a newline, cannot be
    // started, or writes 200,000 bytes.
    struct Case {
        const char* why;
        std::vector<std::string> wrapped;
        std::string want;
    } cases[] = {
        {"theirs shows, given the same input",
         {"sh", "-c", "grep -o '\"session_id\":\"s-9\"'; echo '  mine'"},
         "\"session_id\":\"s-9\"\n  mine\n"},
        {"theirs fails: ours", {"sh", "-c", "echo broken; exit 3"}, ours},
        {"theirs prints nothing: ours", {"sh", "-c", "cat >/dev/null; echo"}, ours},
        {"theirs is missing: ours", {"/no/such/status-line"}, ours},
        {"theirs says too much: ours", {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x"}, ours},
    };
    for (const auto& c : cases) {
        // The grep case shows the wrapped command reads the same JSON on its stdin, and its output
        // passes through as is, leading spaces included.
        EXPECT_EQ(run_in_process(dir, input("s-9"), c.wrapped), c.want) << c.why;
    }
    // What it leaves running in the background ends with it.
    const fs::path pid_file = dir.path() / "left.pid";
    // The shell backgrounds `sleep 30`, records its pid and prints "hi". That line is kept, and
    // the sleeper must end as well.
    EXPECT_EQ(run_in_process(dir, input("s-9"),
                             {"sh", "-c", "echo hi; sleep 30 & echo $! > " + pid_file.string()}),
              "hi\n");
    // Running: there, and not a zombie waiting to be reaped.
    auto runs = [](const std::string& pid) {
        // /proc/<pid>/stat reads "pid (comm) state ...". The state letter sits two characters past
        // the last ')', and rfind is used because comm may itself contain parentheses.
        const std::string stat = test::file_text("/proc/" + pid + "/stat");
        const size_t end = stat.rfind(')');
        return end != std::string::npos && stat.substr(end + 2, 1) != "Z";
    };
    const std::string left(sys::trim(test::file_text(pid_file)));
    // Polls for up to 200 × 10 ms = 2 s for the background child to go away.
    for (int i = 0; i < 200 && runs(left); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runs(left)) << "its background child still runs";

    // One that hangs is given up on at its time limit.
    const auto start = std::chrono::steady_clock::now();
    // A 300 ms limit against a 30 s sleep: our line must come back well under 5 s, so the wait was
    // cut off rather than run out.
    EXPECT_EQ(run_in_process(dir, input("s-9"), {"sleep", "30"}, 300ms), ours);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(StatusLineFeed, FiguresCountWhileNewerThanTheTranscript) {
    // SessionFigures is {time in ms, context tokens, context limit}. Its time is compared with the
    // session's last_ms from the transcript.
    struct Case {
        const char* why;
        uint64_t last_ms;
        SessionFigures figures;
        uint64_t want_tokens;
        uint64_t want_limit;
    } cases[] = {
        {"newer: both from the status line", 1000, {2000, 150'000, 1'000'000}, 150'000, 1'000'000},
        {"older: the transcript's tokens, but the larger window is known",
         3000,
         {2000, 150'000, 1'000'000},
         42,
         1'000'000},
        {"older and no larger: the transcript's", 3000, {2000, 150'000, 200'000}, 42, 200'000},
        {"newer without figures: nothing", 1000, {2000, std::nullopt, std::nullopt}, 42, 200'000},
    };
    // Each session starts with 42 transcript tokens and its default limit, which the last two
    // cases expect to be 200,000.
    for (const auto& c : cases) {
        Session s;
        s.last_ms = c.last_ms;
        s.context_tokens = 42;
        // Newer figures replace both values. Older ones keep the transcript's tokens but still
        // raise the limit to a larger known window. Missing figures change nothing.
        apply_status_line_figures(s, c.figures);
        EXPECT_EQ(s.context_tokens, c.want_tokens) << c.why;
        EXPECT_EQ(s.context_limit, c.want_limit) << c.why;
    }

    // The feed reads the file again when it changes, for main sessions only.
    TempDir dir;
    const fs::path state = dir.path() / "tinkerholt";
    // The feed reads the status-line file in this state folder and reads it again when it changes.
    StatusLineFeed feed(state);
    Session main_one, sub;
    main_one.session_id = sub.session_id = "s-1";
    sub.is_subagent = true;
    std::vector<Session> list{main_one, sub};
    feed.apply(list);
    // With no file yet, apply leaves both sessions at 0 tokens.
    EXPECT_EQ(list[0].context_tokens, 0u);  // no file yet
    StatusLineInput in;
    in.session_id = "s-1";
    in.context_tokens = 90'000;
    // Recorded at 5000 ms, which the next apply treats as newer than these fresh sessions'
    // transcripts.
    ASSERT_TRUE(record_status_line(state, in, 5000));
    feed.apply(list);
    EXPECT_EQ(list[0].context_tokens, 90'000u);
    // The subagent shares the session id but takes no figures.
    EXPECT_EQ(list[1].context_tokens, 0u);
}

}  // namespace
}  // namespace tinkerholt::hooks

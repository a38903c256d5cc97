// The app's end of answering: which prompts a fleet look settles and shows,
// and the broker against the real `tinkerholt hook`.
#include "hooks/answers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "hooks/settings.h"
#include "support/temp_dir.h"
#include "sys/fd.h"
#include "sys/process.h"

namespace tinkerholt::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Path of the built `tinkerholt` program under TH_BINARY_DIR; the broker tests spawn this real
// binary as the hook, so they need it in the build tree.
const std::string kProgram = std::string(TH_BINARY_DIR) + "/tinkerholt";
// The exact stdout an allowed hook must print. It is compared byte for byte, so any change to
// field order or spacing fails the test.
const std::string kAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

// Builds a Session with only the fields settling reads: its id, the time of its last transcript
// record, and, for a subagent, the flag and its parent's id. Every other field keeps its default.
Session session(std::string id, uint64_t last_ms, bool subagent = false, std::string parent = {}) {
    Session s;
    s.session_id = std::move(id);
    s.last_ms = last_ms;
    s.is_subagent = subagent;
    s.parent = std::move(parent);
    return s;
}

// The command text carries `ms`, so time 1000 gives "make 1000". A test can then tell which
// request a session shows by its text alone.
OpenRequest request(std::string id, std::string session, uint64_t ms, std::string agent = {}) {
    return {std::move(id),
            {std::move(session), std::move(agent), "Bash", "make " + std::to_string(ms)},
            ms};
}

// Each case is settled against main session "m" (last record at 950) and its subagent "agent-a7"
// (at 700). With the hooks silent, a prompt older than the transcript it belongs to is moot. r1 at
// 500 on m is before 950 and goes. r1 at 1000 is after 950 and shows. For agent a7, 900 is after
// 700 and shows on m, while 500 is before 700 and goes.
TEST(SettleRequests, MootOrShownOnTheirSession) {
    struct Case {
        const char* why;
        std::vector<OpenRequest> open;
        bool hooks_moved = false;  // the hooks' events say the asker moved on
        std::vector<std::string> moot;
        std::string shown;  // request_id on the main session "m"
    };
    const Case cases[] = {
        {"an open prompt shows on its session", {request("r1", "m", 1000)}, false, {}, "r1"},
        {"the hooks say the session moved on", {request("r1", "m", 1000)}, true, {"r1"}, ""},
        {"a transcript record came after it", {request("r1", "m", 500)}, false, {"r1"}, ""},
        {"the oldest of two shows; the other waits its turn",
         {request("r1", "m", 1000), request("r2", "m", 1001)},
         false,
         {},
         "r1"},
        // The main session's transcript moves while a subagent waits: only
        // the subagent's own transcript settles its prompt.
        {"a subagent's prompt shows on its main session",
         {request("r1", "m", 900, "a7")},
         false,
         {},
         "r1"},
        {"a record in the subagent's own transcript settles it",
         {request("r1", "m", 500, "a7")},
         false,
         {"r1"},
         ""},
        {"a session not in the list shows nothing", {request("r1", "other", 1000)}, false, {}, ""},
    };
    // Every case starts from fresh sessions, because settling writes request_id and request into
    // them.
    for (const auto& c : cases) {
        // Tags any failure inside this pass with the case's `why`, so a failing row can be told
        // apart.
        SCOPED_TRACE(c.why);
        // "m" last wrote at 950; its subagent a7 at 700.
        std::vector<Session> sessions = {session("m", 950), session("agent-a7", 700, true, "m")};
        // The callback gives the case's hooks_moved for every ask, whatever its time. Only the
        // "moved on" row is settled by it.
        const auto moot = settle_requests(
            sessions, c.open, [&](const PermissionAsk&, uint64_t) { return c.hooks_moved; });
        EXPECT_EQ(moot, c.moot);
        // With r1 at 1000 and r2 at 1001 both open on m, only the older r1 is shown. r2 is neither
        // shown nor moot.
        EXPECT_EQ(sessions[0].request_id, c.shown);
        EXPECT_EQ(sessions[1].request_id, "") << "never on a subagent's own card";
        // In every row that shows a request, it is the first in `open`, so its command text is
        // checked against open[0].
        if (!c.shown.empty()) {
            EXPECT_EQ(sessions[0].request, "make " + std::to_string(c.open[0].ms));
        }
    }
}

// A home with a runtime folder, the real program as its hook, and a broker.
struct Rig {
    // Serves as HOME for the spawned hook, with its runtime and state folders inside.
    TempDir tmp;
    fs::path run() const { return tmp.path() / "run"; }
    // Folder for the broker's socket. The hook reaches it as XDG_RUNTIME_DIR/tinkerholt.
    fs::path dir() const { return run() / "tinkerholt"; }
    // Matches XDG_STATE_HOME/tinkerholt as passed to the hook, so broker and hook write the same
    // events.jsonl.
    fs::path state() const { return tmp.path() / "state" / "tinkerholt"; }

    // The mutex and condition variable pair the broker's change callback with open_soon. `changes`
    // counts the callbacks but is never read here.
    std::mutex mutex;
    std::condition_variable cv;
    int changes = 0;

    // The runtime folder is created owner-only (0700) before any broker or hook uses it.
    Rig() {
        fs::create_directories(run());
        ::chmod(run().c_str(), 0700);
    }

    // Defaults to serving our own effective uid. HooksOfAnotherUserAreRefused passes another uid
    // to trigger the refusal. On success, each change counts and wakes every waiter in open_soon.
    Result<std::unique_ptr<AnswerBroker>> broker(uid_t uid = ::geteuid()) {
        // The three parts are the socket folder, the uid served and the state folder that answers
        // and busy notices are recorded in.
        auto b = AnswerBroker::create({dir(), uid, state()});
        if (b) {
            (*b)->set_on_change([this] {
                std::lock_guard lock(mutex);
                ++changes;
                cv.notify_all();
            });
        }
        return b;
    }

    // `tinkerholt hook --timeout=SECONDS` as Claude Code runs it, in the
    // background.
    std::future<sys::RunResult> hook(int seconds, std::string_view extra = "") {
        // `extra` is spliced in before the closing brace so a caller can add fields, for example
        // `,"agent_id":"a7"`.
        std::string input =
            R"({"session_id":"s-1","transcript_path":"/t.jsonl","cwd":"/w","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"make deploy"})" +
            std::string(extra) + "}";
        // Points the child at the temp home, so it finds this Rig's socket and log and not the
        // user's real ones.
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", tmp.path().string()},
            {"XDG_RUNTIME_DIR", run().string()},
            {"XDG_STATE_HOME", (tmp.path() / "state").string()}};
        // launch::async runs the process on its own thread, so the test can answer while the hook
        // blocks. The lambda copies input and env, so they outlive this call.
        return std::async(std::launch::async, [=] {
            // The run is `tinkerholt hook --timeout=N` with the JSON on stdin.
            return sys::run_process(
                {kProgram, {"hook", "--timeout=" + std::to_string(seconds)}, env, input});
        });
    }

    // Waits until the broker has `n` open requests.
    std::vector<OpenRequest> open_soon(AnswerBroker& b, size_t n) {
        // The predicate is checked again on each wake-up from the change callback. After 10 s the
        // wait gives up, and the caller's size assertion reports the miss.
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [&] { return b.open().size() == n; });
        // Returns a fresh snapshot rather than the one the predicate saw.
        return b.open();
    }
};

// Turns the callback-style answer into a blocking call. "window" is the `from` that the record
// keeps. The result is nullopt when no open request has that id.
std::optional<OpenRequest> answer_now(AnswerBroker& b, const std::string& id, Answer a) {
    std::promise<std::optional<OpenRequest>> got;
    // The callback fulfils the promise, and the test thread waits on its future.
    b.answer(id, a, "window", [&](std::optional<OpenRequest> r) { got.set_value(r); });
    auto f = got.get_future();
    // Up to 10 s for the broker to call back, so a hang shows as a failure.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(AnswerBroker, AnAnswerReachesTheHookOnceAndIsRecorded) {
    Rig rig;
    auto broker = rig.broker();
    ASSERT_TRUE(broker) << broker.error();
    auto hook = rig.hook(30);
    auto open = rig.open_soon(**broker, 1);
    ASSERT_EQ(open.size(), 1u);
    // The ask is read from the hook's stdin JSON. No agent_id was sent, so the agent is empty.
    EXPECT_EQ(open[0].ask, (PermissionAsk{"s-1", "", "Bash", "make deploy"}));
    // Ids are 16 characters long, like the hex-shaped id tried below.
    EXPECT_EQ(open[0].id.size(), 16u);

    auto answered = answer_now(**broker, open[0].id, Answer::Allow);
    ASSERT_TRUE(answered);
    // Blocks until the hook process exits after receiving the answer.
    auto r = hook.get();
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, kAllow);
    EXPECT_EQ(r.err, "");
    // Answering removes the request from the open list.
    EXPECT_TRUE((*broker)->open().empty());
    // Answered once: the second click finds nothing to answer.
    EXPECT_FALSE(answer_now(**broker, open[0].id, Answer::Deny));
    // An id that was never issued also gets nothing.
    EXPECT_FALSE(answer_now(**broker, "0123456789abcdef", Answer::Allow));

    // The last line that parses as an answer record wins, since the log also holds other kinds of
    // line.
    std::ifstream log(rig.state() / "events.jsonl");
    std::optional<AnswerRecord> record;
    for (std::string line; std::getline(log, line);) {
        if (auto a = parse_answer_record(line)) record = a;
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session_id, "s-1");
    EXPECT_EQ(record->tool, "Bash");
    EXPECT_EQ(record->answer, Answer::Allow);
    EXPECT_EQ(record->from, "window");
}

// Three ways a hook is let go with empty output: the prompt is moot, the hook times out, or the
// broker stops.
TEST(AnswerBroker, MootGiveUpAndQuitReleaseHooksWithoutOutput) {
    Rig rig;
    auto broker = rig.broker();
    ASSERT_TRUE(broker) << broker.error();

    // The session moved on: the hook prints nothing.
    auto moot = rig.hook(30);
    auto open = rig.open_soon(**broker, 1);
    ASSERT_EQ(open.size(), 1u);
    // last_ms 0 and a callback that always says "moved" make the open prompt moot.
    std::vector<Session> sessions = {session("s-1", 0)};
    (*broker)->apply(sessions, [](const PermissionAsk&, uint64_t) { return true; });
    // A moot prompt is not shown on the session.
    EXPECT_EQ(sessions[0].request_id, "");
    auto r = moot.get();
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(answer_now(**broker, open[0].id, Answer::Allow)) << "no longer asked";

    // A hook that reaches its limit hangs up: the prompt is no longer open.
    auto gives_up = rig.hook(3);
    open = rig.open_soon(**broker, 1);
    ASSERT_EQ(open.size(), 1u);
    r = gives_up.get();
    EXPECT_EQ(r.out + r.err, "");
    // Waits for the broker to notice the hang-up and drop the request.
    EXPECT_TRUE(rig.open_soon(**broker, 0).empty());
    EXPECT_FALSE(answer_now(**broker, open[0].id, Answer::Allow));

    // Quitting releases every waiting hook at once.
    auto first = rig.hook(60);
    auto second = rig.hook(60, R"(,"agent_id":"a7")");
    // The second hook carries an agent id, so both a main-session ask and a subagent ask are
    // waiting.
    ASSERT_EQ(rig.open_soon(**broker, 2).size(), 2u);
    const auto before = std::chrono::steady_clock::now();
    (*broker)->stop();
    for (auto* h : {&first, &second}) {
        ASSERT_EQ(h->wait_for(10s), std::future_status::ready);
        r = h->get();
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.out + r.err, "");
    }
    // Both hooks had 60 s limits, so finishing well under 10 s shows that stop() released them and
    // they did not run out their time.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // stop() removes the socket file.
    EXPECT_FALSE(fs::exists(answers_socket(rig.dir()))) << "the socket goes with the app";
}

// kMaxWaiting prompts wait at once; the next hook is let go at once (its
// terminal asks alone), and the user hears of it: a call, and a record that
// `hooks status` reads.
TEST(AnswerBroker, AsManyPromptsAsTheLimitWaitAndTheNextIsTold) {
    Rig rig;
    auto broker = rig.broker();
    ASSERT_TRUE(broker) << broker.error();
    std::promise<uint64_t> told;
    (*broker)->set_on_busy([&, once = false](uint64_t n) mutable {
        if (!once) told.set_value(n);
        once = true;
    });
    // Raw connections, each sending one ask line and then held open in `waiting`, fill the broker
    // up to its limit without spawning processes.
    std::vector<sys::UniqueFd> waiting;
    const std::string ask = ask_line({"s-1", "", "Bash", "ls"});
    for (size_t i = 0; i < kMaxWaiting; ++i) {
        waiting.push_back(connect_to_app(rig.dir(), ::geteuid()));
        ASSERT_TRUE(waiting.back()) << i;
        ASSERT_TRUE(sys::write_all(waiting.back().get(), ask));
    }
    ASSERT_EQ(rig.open_soon(**broker, kMaxWaiting).size(), kMaxWaiting);

    const auto before = std::chrono::steady_clock::now();
    // This is one hook over the limit. It must exit with no output instead of waiting.
    auto r = rig.hook(60).get();
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "let go, not kept waiting";
    auto n = told.get_future();
    ASSERT_EQ(n.wait_for(10s), std::future_status::ready);
    // The callback reports that one hook was turned away.
    EXPECT_EQ(n.get(), 1u);
    EXPECT_EQ((*broker)->open().size(), kMaxWaiting);

    std::optional<BusyRecord> record;
    // Polls up to 100 × 50 ms (about 5 s), because the busy record may be written after the hook
    // has already exited.
    for (int i = 0; i < 100 && !record; ++i) {
        std::ifstream log(rig.state() / "events.jsonl");
        for (std::string line; std::getline(log, line);) {
            if (auto b = parse_busy_record(line)) record = b;
        }
        if (!record) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->waiting, kMaxWaiting);
    std::ostringstream status;
    // Reads status as if 5000 ms after the record, which gives the "5 s ago" in the expected text.
    answering_status(rig.tmp.path() / "settings.json", "tinkerholt hook", rig.dir(), rig.state(),
                     record->ms + 5000, status);
    EXPECT_NE(status.str().find("Too many prompts at once 5 s ago: 1024 were waiting already"),
              std::string::npos)
        << status.str();
}

TEST(AnswerBroker, HooksOfAnotherUserAreRefused) {
    Rig rig;
    // The peer check, at its seam: the broker serves only a user we are not.
    auto broker = rig.broker(::geteuid() + 1);
    ASSERT_TRUE(broker) << broker.error();
    // A refused hook still exits successfully and silently.
    auto r = rig.hook(30).get();
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE((*broker)->open().empty());
}

// Ways a broker cannot start: another broker holds the socket, a socket file is left behind, the
// folder is open to others, or the path is too long.
TEST(AnswerBroker, WhereItCannotListen) {
    Rig rig;
    auto first = rig.broker();
    ASSERT_TRUE(first) << first.error();
    // Fails while the first broker still holds the socket.
    auto second = rig.broker();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "another Tinkerholt app answers them already");
    // Releases the first broker so the next broker can take the socket.
    first->reset();

    // A socket left behind by an app that did not end cleanly is taken over.
    {
        sockaddr_un addr{};
        ASSERT_TRUE(socket_address(answers_socket(rig.dir()), addr));
        // The socket is bound and then closed at the end of the scope. That leaves a socket file
        // with nothing listening on it.
        sys::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_TRUE(rig.broker());

    ::chmod(rig.dir().c_str(), 0755);
    auto open_folder = rig.broker();
    ASSERT_FALSE(open_folder);
    EXPECT_NE(open_folder.error().find("other users may enter it"), std::string::npos);

    TempDir deep;
    // A 120-character path component makes the socket path longer than sockaddr_un's sun_path can
    // hold, so create fails.
    auto too_long = AnswerBroker::create({deep.path() / std::string(120, 'x'), ::geteuid(), {}});
    ASSERT_FALSE(too_long);
}

}  // namespace
}  // namespace tinkerholt::hooks

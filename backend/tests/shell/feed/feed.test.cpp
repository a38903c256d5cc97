// `tinkerholt feed` over pipes, read back the way another machine reads it:
// the greeting, the list, a change as a patch, commands and their answers,
// the end when its input closes; and long messages cut into lines.
#include "shell/feed/feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "hooks/answer_wire.h"
#include "hooks/event_log.h"
#include "hooks/feed.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/fd.h"
#include "sys/process.h"

namespace tinkerholt {
namespace {

using namespace std::chrono_literals;
using remote::FeedReader;
using Kind = remote::FeedStep::Kind;

// The lines another machine reads from `fd`, one at a time.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (size_t nl = m_buf.find('\n'); nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t got = ::read(m_fd, buf, sizeof buf);
            if (got <= 0) return std::nullopt;
            m_buf.append(buf, static_cast<size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_buf;
};

const std::string kPrompt =
    R"({"type":"user","sessionId":"s1","cwd":"/w/app","timestamp":"2030-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})";
const std::string kAnswer =
    R"({"type":"assistant","timestamp":"2030-01-01T00:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}})";

// `tinkerholt feed` on a thread, over pipes, on the transcripts under
// `dir`/projects; `more` adds to its inputs. Ends when its input closes.
class RunningFeed {
public:
    RunningFeed(const std::filesystem::path& dir, const std::function<void(FleetInputs&)>& more) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        to_feed = sys::UniqueFd(in[1]);
        from_feed = sys::UniqueFd(out[0]);
        m_options.in = in[0];
        m_options.out = out[1];
        m_options.host_name = "box";
        m_options.inputs = FleetInputs{};
        m_options.inputs->scan = [] { return Scan{}; };
        m_options.inputs->root = dir / "projects";
        if (more) more(*m_options.inputs);
        m_thread = std::thread([this] {
            status = run_feed(m_options);
            ::close(m_options.in);
            ::close(m_options.out);
        });
    }
    ~RunningFeed() { end(); }
    // Hangs up and waits for the feed to end.
    void end() {
        to_feed.reset();
        if (m_thread.joinable()) m_thread.join();
    }

    sys::UniqueFd to_feed, from_feed;
    int status = -1;

private:
    FeedOptions m_options;
    std::thread m_thread;
};

TEST(Feed, GreetsSendsTheListThenChangesAndAnswersCommands) {
    test::TempDir dir;
    const auto transcript = dir.write("projects/-w-app/s1.jsonl", kPrompt + "\n");
    RunningFeed feed(dir.path(), {});
    auto& to_feed = feed.to_feed;
    auto& from_feed = feed.from_feed;

    LineReader lines(from_feed.get());
    FeedReader reader("box");
    auto step = [&] {
        auto line = lines.next();
        EXPECT_TRUE(line) << "the feed said nothing more";
        return line ? reader.take(*line) : remote::FeedStep{};
    };
    auto hello = lines.next();
    ASSERT_TRUE(hello);
    auto greeting = nlohmann::json::parse(*hello);
    EXPECT_EQ(greeting["protocol"], remote::kFeedProtocol);
    EXPECT_EQ(greeting["host"], "box");
    EXPECT_EQ(greeting["version"], TINKERHOLT_VERSION);
    ASSERT_EQ(reader.take(*hello).kind, Kind::Hello);
    ASSERT_EQ(step().kind, Kind::Fleet);
    ASSERT_EQ(reader.fleet()->size(), 1u);
    EXPECT_EQ((*reader.fleet())[0]->state, State::Thinking);

    // A line appended there reaches the other machine as a change.
    { std::ofstream(transcript, std::ios::app) << kAnswer << "\n"; }
    remote::FeedStep changed;
    for (int i = 0; i < 20 && !changed.changed; ++i) changed = step();
    ASSERT_TRUE(changed.changed);
    EXPECT_EQ((*reader.fleet())[0]->state, State::Waiting);

    // Commands, each answered by its number; the unknown one refused.
    ASSERT_TRUE(sys::write_all(to_feed.get(), R"({"id":7,"cmd":"refresh","args":{"lang":"ja"}})"
                                              "\n"
                                              R"({"id":8,"cmd":"reboot","args":{}})"
                                              "\n"));
    std::map<long long, remote::FeedStep> replies;
    for (int i = 0; i < 20 && replies.size() < 2; ++i) {
        remote::FeedStep s = step();
        if (s.kind == Kind::Reply) replies[s.id] = s;
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[7].ok);
    EXPECT_FALSE(replies[8].ok);
    EXPECT_EQ(replies[8].value, "unknown command: reboot");

    // The other end hangs up: the feed ends.
    feed.end();
    EXPECT_EQ(feed.status, 0);
}

// Where no app answers, the feed does: a prompt open here reaches the other
// machine's village with its id and its rule, and that village's answer,
// come in on the feed's own input, goes to the hook and is recorded as
// given there.
TEST(Feed, APromptHereIsAnsweredFromTheOtherMachinesVillage) {
    test::TempDir dir;
    // Written before the prompt: a record newer than it would mean the
    // session moved on without an answer.
    std::string before = kPrompt + "\n" + kAnswer + "\n";
    for (size_t at; (at = before.find("2030")) != std::string::npos;) before.replace(at, 4, "2020");
    dir.write("projects/-w-app/s1.jsonl", before);
    const auto run = dir.path() / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
    test::ScopedEnv state("XDG_STATE_HOME", (dir.path() / "state").string());
    RunningFeed feed(dir.path(), [](FleetInputs& inputs) {
        inputs.hooks = std::make_shared<hooks::HookFeed>(hooks::state_dir());
    });
    LineReader lines(feed.from_feed.get());
    FeedReader reader("box", nullptr, remote::RemoteAnswers::Kept);

    const std::string rule =
        R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"sh script.sh"}],)"
        R"("behavior":"allow","destination":"localSettings"})";
    const std::string input =
        R"({"session_id":"s1","transcript_path":"/t.jsonl","cwd":"/w/app","hook_event_name":)"
        R"("PermissionRequest","tool_name":"Bash","tool_input":{"command":"sh script.sh"},)"
        R"("permission_suggestions":[)" +
        rule + "]}";
    auto hook = std::async(std::launch::async, [&] {
        return sys::run_process({std::string(TH_BINARY_DIR) + "/tinkerholt",
                                 {"hook", "--timeout=60"},
                                 {{"HOME", dir.path().string()},
                                  {"XDG_RUNTIME_DIR", run.string()},
                                  {"XDG_STATE_HOME", (dir.path() / "state").string()}},
                                 input});
    });
    std::string id;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (id.empty() && std::chrono::steady_clock::now() < give_up) {
        auto line = lines.next(1s);
        if (!line) continue;
        reader.take(*line);
        if (reader.fleet() && !reader.fleet()->empty()) {
            const Session& s = *(*reader.fleet())[0];
            if (!s.request_id.empty()) {
                id = s.request_id;
                EXPECT_EQ(s.request, "sh script.sh");
                EXPECT_EQ(s.always, "sh script.sh");
                EXPECT_EQ(s.always_scope, "project");
            }
        }
    }
    if (id.empty()) {
        feed.end();
        auto r = hook.get();
        FAIL() << "the prompt never reached the feed; the hook said " << r.out << r.err;
    }

    const nlohmann::json call = {
        {"id", 9},
        {"cmd", "answer_request"},
        {"args", {{"request_id", id}, {"decision", "always"}, {"village", "laptop"}}}};
    ASSERT_TRUE(sys::write_all(feed.to_feed.get(), call.dump() + "\n"));
    remote::FeedStep reply;
    for (int i = 0; i < 200 && reply.kind != Kind::Reply; ++i) {
        auto line = lines.next();
        ASSERT_TRUE(line);
        reply = reader.take(*line);
    }
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    auto r = hook.get();
    EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":)"
                     R"({"behavior":"allow","updatedPermissions":[)" +
                         rule + "]}}}");
    std::ifstream log(dir.path() / "state" / "tinkerholt" / "events.jsonl");
    std::optional<hooks::AnswerRecord> record;
    for (std::string line; std::getline(log, line);) {
        if (auto a = hooks::parse_answer_record(line)) record = a;
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->from, "village on laptop");
    EXPECT_EQ(record->answer, hooks::Answer::Always);
}

TEST(Feed, LongMessagesGoOutInPiecesThatReadBackWhole) {
    std::string payload = "[";
    for (int i = 0; i < 60; ++i) {
        if (i) payload += ',';
        payload += R"({"session_id":"s)" + std::to_string(i) + R"(","state":"idle","title":")" +
                   std::string(40, 'x') + R"("})";
    }
    payload += "]";
    PublishedPtr first = publish_event("fleet-update", payload);
    const std::string changed = [&] {
        std::string p = payload;
        p.replace(p.find("\"s3\""), 4, "\"t3\"");
        p.replace(p.find("\"s40\""), 5, "\"t40\"");
        return p;
    }();
    PublishedPtr second = publish_event("fleet-update", changed);

    FeedReader reader("box");
    reader.take(remote::hello_line("box"));
    auto lines = feed_lines({Delivery::Kind::Whole, first, 0, {}}, 500);
    ASSERT_GT(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LT(lines[i].size(), 700u);
        EXPECT_EQ(lines[i].find("\"more\":true") != std::string::npos, i + 1 < lines.size());
        EXPECT_EQ(reader.take(lines[i]).kind, i + 1 < lines.size() ? Kind::Nothing : Kind::Fleet);
    }
    ASSERT_EQ(reader.fleet()->size(), 60u);

    auto refs = second->patch_from(*first);
    ASSERT_TRUE(refs);
    auto patch = feed_lines({Delivery::Kind::Patch, second, first->seq, *refs}, 120);
    ASSERT_GT(patch.size(), 1u);
    remote::FeedStep last;
    for (const auto& line : patch) last = reader.take(line);
    ASSERT_EQ(last.kind, Kind::Fleet);
    ASSERT_EQ(reader.fleet()->size(), 60u);
    EXPECT_EQ((*reader.fleet())[3]->session_id, "t3");
    EXPECT_EQ((*reader.fleet())[40]->session_id, "t40");
    EXPECT_EQ((*reader.fleet())[59]->session_id, "s59");
}

}  // namespace
}  // namespace tinkerholt

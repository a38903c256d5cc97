// One host's connection with a stand-in for ssh (TINKERHOLT_SSH): the
// command it runs, commands and answers through the feed, and every way a
// host can fail, each ending in words that say why.
#include "remote/connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "support/fake_front_end.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tinkerholt::remote {
namespace {

using namespace std::chrono_literals;
using test::eventually;

const std::string kHello =
    R"({"t":"hello","program":"tinkerholt","version":"9.9","protocol":1,"host":"box"})";
const std::string kList =
    R"({"t":"event","event":"fleet-update","seq":1,"payload":[{"session_id":"r1","state":"idle"}]})";

// A stand-in for ssh: records its arguments, then runs `body` (sh).
struct FakeSsh {
    test::TempDir dir;
    std::filesystem::path script;
    std::unique_ptr<test::ScopedEnv> env;

    explicit FakeSsh(const std::string& body) {
        const std::string s = dir.path().string();
        script = dir.write("ssh",
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + s +
                               "/args'\n"
                               "echo x >> '" +
                               s + "/runs'\n" + body + "\n",
                           true);
        env = std::make_unique<test::ScopedEnv>("TINKERHOLT_SSH", script.string());
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir.path() / name);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

ConnectionTiming quick() {
    ConnectionTiming t;
    t.backoff_first = 20s;  // one attempt per test unless it says otherwise
    t.quiet = 5s;
    return t;
}

// A publisher with this machine's empty list and a source for each host.
struct Fixture {
    test::FakeFrontEnd front;
    FleetPublisher publisher{front};
    std::unique_ptr<FleetPublisher::Source> here = publisher.add_source(this_machines_claude());
    std::vector<std::unique_ptr<FleetPublisher::Source>> hosts;
    explicit Fixture(const std::vector<std::string>& names = {"devbox"}) {
        for (const auto& h : names) hosts.push_back(publisher.add_source({h, ""}));
        here->publish({});
    }
    FleetPublisher::Source& source(size_t i = 0) { return *hosts.at(i); }
    HostStatus status(size_t i = 0) { return publisher.hosts().at(i); }
};

TEST(HostConnection, RunsTheFeedThroughSshAndAnswersCommands) {
    FakeSsh ssh("echo '" + kHello + "'\necho '" + kList +
                "'\nread line\n"
                "printf '%s\\n' \"$line\" > \"$(dirname \"$0\")/command\"\n"
                R"(echo '{"t":"reply","id":1,"ok":true,"value":{"where":"tmux","text":"ok"}}')"
                "\nsleep 30");
    Fixture f;
    HostConnection connection({"devbox", "~/bin/tinkerholt", ""}, f.source(), quick());
    ASSERT_TRUE(eventually([&] { return f.status().sessions == 1; }));
    EXPECT_EQ(f.status().state, SourceState::Connected);
    EXPECT_EQ(ssh.read("args"),
              "-T\n-o\nBatchMode=yes\n-o\nServerAliveInterval=15\n-o\nServerAliveCountMax=3\n"
              "-o\nStrictHostKeyChecking=yes\n-o\nUpdateHostKeys=no\n--\ndevbox\n"
              "~/bin/tinkerholt\nfeed\n");

    std::promise<CommandResult> answer;
    connection.call("focus", {{"sessionId", "r1"}, {"cwd", "/w"}}, Lang::Ja,
                    [&](const CommandResult& r) { answer.set_value(r); });
    auto got = answer.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    CommandResult r = got.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value["where"], "tmux");
    auto sent = nlohmann::json::parse(ssh.read("command"));
    EXPECT_EQ(sent["cmd"], "focus");
    EXPECT_EQ(sent["args"]["sessionId"], "r1");
    EXPECT_EQ(sent["args"]["lang"], "ja");

    // The feed answers nothing more: a call with a limit of its own is given
    // up on when that is up, well before the connection's (15 s).
    std::promise<CommandResult> late;
    connection.call(
        "purge_stale", nlohmann::json::object(), Lang::En,
        [&](const CommandResult& r) { late.set_value(r); }, 300ms);
    auto given_up = late.get_future();
    ASSERT_EQ(given_up.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(given_up.get().value, "no answer in time");
}

struct Case {
    const char* fault;
    std::string body;  // what the stand-in does
    std::string error;
    ConnectionTiming timing = quick();
};

TEST(HostConnection, CutsAHostThatBreaksTheProtocolAndSaysWhy) {
    ConnectionTiming stall = quick();
    stall.quiet = 400ms;
    ConnectionTiming flood = quick();
    flood.flood_lines = 200;
    const std::string hello = "echo '" + kHello + "'\n";
    const std::vector<Case> cases = {
        {"no program there", "echo 'sh: 1: tinkerholt: not found' >&2; exit 127",
         "tinkerholt is not installed on devbox"},
        {"ssh's own refusal, without who it was",
         "echo 'bob@devbox: Permission denied (publickey).' >&2; exit 255",
         "ssh: Permission denied (publickey)."},
        {"an older program without the feed, named by its version",
         "case \"$*\" in *--version) echo 0.1.3; exit 0;; esac\n"
         "echo 'The following argument was not expected: feed' >&2; exit 109",
         "devbox runs Tinkerholt 0.1.3; it needs 0.2 or later"},
        {"an older protocol",
         R"(echo '{"t":"hello","program":"tinkerholt","version":"0.1.9","protocol":0,"host":"b"}'; sleep 30)",
         "devbox runs Tinkerholt 0.1.9; it needs 0.2 or later"},
        {"a line cut off when the feed ends",
         hello + "echo '" + kList + "'\nprintf '{\"t\":\"again\"'", "feed broke off in mid-line"},
        {"a line over 4 MiB", hello + "head -c 5000000 /dev/zero | tr '\\0' a; sleep 30",
         "sent a line longer than 4 MiB"},
        {"a flood of lines",
         hello + "echo '" + kList +
             "'\nwhile :; do echo '{\"t\":\"again\",\"event\":\"fleet-update\",\"seq\":1}'; done",
         "sent too much", flood},
        {"a feed that stalls after greeting", hello + "sleep 30", "stopped answering", stall},
        {"a host that never greets", "sleep 30", "did not answer within", stall},
        {"words that are no feed", "echo 'Last login: today'; echo '{\"motd\":1}'; sleep 30",
         "did not answer as a Tinkerholt feed"},
    };
    for (const Case& c : cases) {
        FakeSsh ssh(c.body);
        Fixture f;
        HostConnection connection({"devbox", "tinkerholt", ""}, f.source(), c.timing);
        ASSERT_TRUE(eventually([&] { return f.status().state == SourceState::Failed; })) << c.fault;
        EXPECT_NE(f.status().error.en.find(c.error), std::string::npos)
            << c.fault << ": " << f.status().error.en;
        EXPECT_FALSE(f.status().error.ja.empty()) << c.fault;
    }
}

TEST(HostConnection, WaitsLongerEachTimeUntilAConnectionStaysHealthy) {
    ConnectionTiming t;  // 1 s doubling to 30 s; healthy after a minute
    Backoff backoff(t);
    // {how long the attempt held its list, the wait after it}
    const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> steps = {
        {0ms, 1s},  {0ms, 2s},  {0ms, 4s},  {5s, 8s},  {0ms, 16s},
        {0ms, 30s}, {59s, 30s}, {0ms, 30s}, {60s, 1s}, {0ms, 2s},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(backoff.next(steps[i].first), steps[i].second) << "attempt " << i;
    }
}

TEST(HostConnection, AHostThatGreetsAndThenBreaksARuleNeverShowsAsConnected) {
    // Greets, then (a moment later, time enough to be seen) sends a list
    // with a session the protocol does not allow: each time.
    FakeSsh ssh("echo '" + kHello +
                "'\nsleep 0.3\necho '{\"t\":\"event\",\"event\":\"fleet-update\",\"seq\":1,"
                "\"payload\":[{\"session_id\":\"a\",\"last_ms\":\"soon\"}]}'\nsleep 30");
    Fixture f;
    ConnectionTiming t = quick();
    t.backoff_first = 50ms;
    HostConnection connection({"devbox", "tinkerholt", ""}, f.source(), t);
    ASSERT_TRUE(eventually([&] { return ssh.read("runs").size() >= 3 * 2; }));
    EXPECT_EQ(f.status().state, SourceState::Failed);
    EXPECT_NE(f.status().error.en.find(R"(a bad "last_ms")"), std::string::npos)
        << f.status().error.en;
    for (const auto& e : f.front.events()) {
        if (e.name == "hosts-update") {
            EXPECT_EQ(e.payload.find("\"connected\""), std::string::npos) << e.payload;
        }
    }
}

TEST(HostConnection, ACheckTriesOnceAndSaysWhatCameOfIt) {
    const struct {
        std::string body;
        bool connected;
        std::string said;  // part of the error
    } cases[] = {
        {"echo '" + kHello + "'\necho '" + kList + "'\nsleep 30", true, ""},
        {"echo 'ssh: Could not resolve hostname devbox: Name or service not known' >&2; exit 255",
         false, "ssh: Could not resolve hostname devbox"},
        {"echo 'ssh: connect to host devbox port 22: Connection refused' >&2; exit 255", false,
         "Connection refused"},
        {"echo 'sh: 1: tinkerholt: not found' >&2; exit 127", false,
         "tinkerholt is not installed on devbox"},
        {"sleep 30", false, "devbox did not answer within 1 s"},
    };
    for (const auto& c : cases) {
        FakeSsh ssh(c.body);
        const HostCheck check = check_host({"devbox", "tinkerholt", ""}, 1s);
        EXPECT_EQ(check.connected, c.connected) << c.body;
        EXPECT_EQ(check.sessions, c.connected ? 1u : 0u) << c.body;
        EXPECT_NE(check.error.en.find(c.said), std::string::npos) << check.error.en;
        EXPECT_EQ(ssh.read("runs"), "x\n") << c.body;  // once, never again
    }
}

TEST(HostConnection, TriesAgainAfterAFailureAndAStalledHostHoldsUpNoOther) {
    // The first run to devbox fails at once, the second one works; "stuck"
    // never answers.
    FakeSsh ssh(
        "case \" $* \" in *\" stuck \"*) sleep 30;; esac\n"
        "[ \"$(wc -l < \"$(dirname \"$0\")/runs\")\" -gt 1 ] || "
        "{ echo 'ssh: connect to host devbox port 22: Connection refused' >&2; exit 255; }\n"
        "echo '" +
        kHello + "'\necho '" + kList + "'\nsleep 30");
    Fixture f({"devbox", "stuck"});
    ConnectionTiming t = quick();
    t.backoff_first = 100ms;
    HostConnection connection({"devbox", "tinkerholt", ""}, f.source(0), t);
    ASSERT_TRUE(eventually([&] { return f.status(0).state == SourceState::Failed; }));
    EXPECT_EQ(f.status(0).error.en, "ssh: connect to host devbox port 22: Connection refused");
    ASSERT_TRUE(eventually([&] { return f.status(0).state == SourceState::Connected; }));
    EXPECT_EQ(f.status(0).sessions, 1u);

    // A call to a host that is not connected is refused at once, in words.
    HostConnection stuck({"stuck", "tinkerholt", ""}, f.source(1), quick());
    std::promise<CommandResult> answer;
    stuck.call("focus", {}, Lang::En, [&](const CommandResult& r) { answer.set_value(r); });
    auto got = answer.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get().value, "not connected");
    EXPECT_EQ(f.status(0).state, SourceState::Connected);
}

}  // namespace
}  // namespace tinkerholt::remote

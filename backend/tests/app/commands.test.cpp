#include "app/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ports/lang.h"
#include "support/fake_front_end.h"
#include "support/temp_dir.h"
#include "sys/clock.h"

using namespace tinkerholt;
using nlohmann::json;

namespace {

struct Reply {
    bool handled = false;
    int count = 0;
    CommandResult result;
    size_t events_before_reply = 0;
};

class CommandsTest : public ::testing::Test {
protected:
    CommandsTest() {
        // The commands take real snapshots, which look below $HOME.
        if (const char* old = std::getenv("HOME")) m_old_home = old;
        ::setenv("HOME", home.path().c_str(), 1);
        // No looks of its own during a test: only the ones the commands ask for.
        fleet = std::make_unique<FleetWorker>(shell, store, machine_fleet_inputs(),
                                              FleetWorker::Timing{std::chrono::hours(1)});
        shell.clear();
        auto table = register_commands(bridge, {shell, *fleet, runners});
        EXPECT_TRUE(table) << table.error();
    }
    ~CommandsTest() override {
        runners.stop(std::chrono::seconds(1));
        fleet->stop();
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // Dispatches and waits for the answer, which may come from another thread.
    Reply call(std::string_view name, const json& args = json::object(),
               Caller caller = Caller::Page) {
        struct Shared {
            std::mutex m;
            std::condition_variable cv;
            Reply r;
        };
        auto shared = std::make_shared<Shared>();
        bool handled = bridge.dispatch(
            name, args,
            [this, shared](const CommandResult& res) {
                size_t events = shell.events().size();
                std::lock_guard lock(shared->m);
                ++shared->r.count;
                shared->r.result = res;
                shared->r.events_before_reply = events;
                shared->cv.notify_all();
            },
            Lang::En, caller);
        std::unique_lock lock(shared->m);
        if (handled) {
            shared->cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return shared->r.count > 0; });
        }
        Reply r = shared->r;
        r.handled = handled;
        return r;
    }

    test::TempDir home;
    std::optional<std::string> m_old_home;
    test::FakeFrontEnd shell;
    StoreHandle store = std::make_shared<Store>();
    std::unique_ptr<FleetWorker> fleet;
    CommandRunners runners;
    Bridge bridge;
};

}  // namespace

TEST_F(CommandsTest, PublishingCommandsEmitBeforeAnswering) {
    // refresh answers null; purge_stale how many it removed.
    for (auto [name, answer] : {std::pair{"refresh", "null"}, {"purge_stale", "0"}}) {
        shell.clear();
        auto r = call(name);
        ASSERT_TRUE(r.handled) << name;
        EXPECT_EQ(r.count, 1) << name;
        EXPECT_TRUE(r.result.ok) << name;
        EXPECT_EQ(r.result.value.dump(), answer) << name;
        ASSERT_EQ(r.events_before_reply, 1u) << name;
        EXPECT_EQ(shell.events()[0].name, "fleet-update");
        EXPECT_EQ(json::parse(shell.events()[0].payload), json::array());  // empty village
        ASSERT_EQ(shell.tray_titles().size(), 1u);
        EXPECT_EQ(shell.tray_titles()[0], std::nullopt);
    }
}

TEST_F(CommandsTest, PurgeStaleRemovesOldNeverLiveSessions) {
    Session old = new_session_for("/p/old.jsonl");
    old.session_id = "old";
    old.last_ms = sys::now_ms() - 10 * 60 * 1000;
    store->put("/p/old.jsonl", old, 42);

    auto r = call("purge_stale");
    EXPECT_TRUE(r.result.ok);
    EXPECT_EQ(r.result.value.dump(), "1");
    EXPECT_TRUE(store->empty());
}

// set_lang answers null and names the language the caller reads from now
// on; what a caller is (the window, a tab) is its front end's business.
TEST_F(CommandsTest, SetLangNamesTheCallersLanguage) {
    struct Case {
        const char* lang;
        Lang reads;
    } cases[] = {{"ja", Lang::Ja}, {"en", Lang::En}, {"fr", Lang::En}};
    for (const auto& c : cases) {
        auto r = call("set_lang", {{"lang", c.lang}});
        EXPECT_TRUE(r.result.ok) << c.lang;
        EXPECT_TRUE(r.result.value.is_null()) << c.lang;
        EXPECT_EQ(r.result.caller_lang, c.reads) << c.lang;
    }
}

// Each command is offered to its callers only, and its arguments are checked
// before it runs: a call without `cwd` never reaches the focus tools.
TEST_F(CommandsTest, CommandsAreOfferedToTheirCallersWithTheirKeys) {
    struct Case {
        const char* name;
        json args;
        Caller caller;
        bool handled;
        const char* rejection;  // "" when it may answer as it likes
    } cases[] = {
        {"focus_session",
         {{"sessionId", "S"}},
         Caller::Page,
         true,
         "command focus_session: missing required argument 'cwd'"},
        {"focus_session",
         {{"sessionId", "S"}, {"cwd", 3}},
         Caller::Page,
         true,
         "command focus_session: argument 'cwd' must be a string"},
        {"focus_remote",
         {{"host", "devbox"}, {"sessionId", "S"}, {"cwd", "/w"}},
         Caller::Page,
         true,
         "not in the hosts file"},  // no hosts file followed here
        {"focus", {{"sessionId", "S"}, {"cwd", ""}}, Caller::Page, false, ""},
        {"focus_session", {{"sessionId", "S"}, {"cwd", ""}}, Caller::Feed, false, ""},
        {"open_external", {{"url", "https://example.com"}}, Caller::Feed, false, ""},
        {"set_lang", {{"lang", "ja"}}, Caller::Feed, false, ""},
        {"refresh", json::object(), Caller::Feed, true, ""},
        {"answer_request",
         {{"request_id", "r"}, {"decision", "allow"}, {"from", "window"}},
         Caller::Page,
         true,
         "permission prompts are not answered here"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args, c.caller);
        EXPECT_EQ(r.handled, c.handled) << c.name;
        if (std::string(c.rejection).empty()) continue;
        EXPECT_FALSE(r.result.ok) << c.name;
        EXPECT_EQ(r.result.value, c.rejection) << c.name;
    }
}

// The table is registered once: a second registration into the same bridge
// fails, naming the first command it meets again.
TEST_F(CommandsTest, RegisteringTheTableTwiceFails) {
    auto again = register_commands(bridge, {shell, *fleet, runners});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "command refresh is registered twice");
}

TEST_F(CommandsTest, SetMotionShowsTheModeAndRefusesOthers) {
    for (Motion m : kMotions) {
        auto r = call("set_motion", {{"mode", motion_name(m)}});
        EXPECT_TRUE(r.result.ok) << motion_name(m);
    }
    EXPECT_EQ(shell.motions(), std::vector<Motion>(std::begin(kMotions), std::end(kMotions)));

    struct Case {
        json args;
        const char* says;
    } refused[] = {
        {{{"mode", "Calm"}}, "must be full, calm or still"},  // names are exact
        {{{"mode", ""}}, "must be full, calm or still"},
        {{{"mode", 2}}, "must be a string"},
        {json::object(), "missing required argument 'mode'"},
    };
    for (const auto& c : refused) {
        auto r = call("set_motion", c.args);
        EXPECT_FALSE(r.result.ok) << c.args.dump();
        EXPECT_NE(r.result.value.get<std::string>().find(c.says), std::string::npos)
            << r.result.value.dump();
    }
    EXPECT_EQ(shell.motions().size(), std::size(kMotions));  // nothing more shown
}

TEST_F(CommandsTest, BadCallsChangeNothing) {
    auto r = call("set_lang", {{"lang", 1}});
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.result.ok);
    EXPECT_FALSE(r.result.caller_lang);

    shell.clear();
    EXPECT_FALSE(call("Refresh").handled);  // names are case-sensitive
    EXPECT_TRUE(shell.events().empty());
}

// Each browser tab reads its own language: a call is answered in the
// caller's, whatever the app's is.
TEST_F(CommandsTest, AnswersAreInTheCallersLanguage) {
    set_lang_value("en");
    struct Case {
        Lang lang;
        const char* says;
    } cases[] = {{Lang::Ja, "見つかりません"}, {Lang::En, "Couldn't find"}};
    for (const auto& c : cases) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<CommandResult> answer;
        json args{{"sessionId", "no-such-session"}, {"cwd", "/nowhere"}};
        ASSERT_TRUE(bridge.dispatch(
            "focus_session", args,
            [&](const CommandResult& r) {
                std::lock_guard lock(m);
                answer = r;
                cv.notify_all();
            },
            c.lang));
        std::unique_lock lock(m);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); }));
        EXPECT_FALSE(answer->ok);
        EXPECT_NE(answer->value.get<std::string>().find(c.says), std::string::npos)
            << answer->value;
    }
    EXPECT_FALSE(is_ja());  // the app's own language is untouched
}

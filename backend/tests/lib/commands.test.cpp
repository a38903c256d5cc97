/*
 * Tests the command bridge that register_commands fills for a fake shell and an empty session
 * store, and the CommandGate that runs a command's body on worker threads. The fixture points HOME
 * at a temp dir before registering, because snapshots read below it, and restores HOME afterwards.
 * call() dispatches by name and records how many replies came, the last result, and how many shell
 * events had already gone out when the reply fired. The gate tests use Awaited to block until a
 * worker thread answers, and poll in_flight() until workers have left the gate.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/lang.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "sys/clock.h"

using namespace tinkerholt;
using nlohmann::json;
using Labels = std::pair<std::string, std::string>;

namespace {

// handled is dispatch's own return value, false for an unknown name. count catches a reply sent
// twice.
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
        register_commands(bridge, shell, store, machine_fleet_inputs());
    }
    // Restores or unsets HOME so later tests see the environment they started with.
    ~CommandsTest() override {
        if (m_old_home) {
            ::setenv("HOME", m_old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    Reply call(std::string_view name, const json& args = json::object()) {
        Reply r;
        // The lambda captures `r` by reference, so this helper only suits commands that answer
        // before dispatch returns.
        r.handled = bridge.dispatch(name, args, [&](const CommandResult& res) {
            ++r.count;
            r.result = res;
            r.events_before_reply = shell.events().size();
        });
        return r;
    }

    // home is declared first, so it exists when the constructor body points HOME at it.
    test::TempDir home;
    std::optional<std::string> m_old_home;
    test::FakeShell shell;
    StoreHandle store = std::make_shared<Store>();
    Bridge bridge;
};

}  // namespace

TEST_F(CommandsTest, PublishingCommandsEmitBeforeAnsweringNull) {
    for (const char* name : {"refresh", "purge_stale"}) {
        shell.clear();
        auto r = call(name);
        ASSERT_TRUE(r.handled) << name;
        EXPECT_EQ(r.count, 1) << name;
        EXPECT_TRUE(r.result.ok) << name;
        EXPECT_TRUE(r.result.value.is_null()) << name;
        // The single fleet-update event must already be out when the null reply fires. With an
        // empty store it carries an empty array, and the tray title is reset once to nullopt.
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
    // Last written ten minutes ago and never live, so purge_stale removes it and leaves the store
    // empty.
    old.last_ms = sys::now_ms() - 10 * 60 * 1000;
    store->put("/p/old.jsonl", old, 42);

    auto r = call("purge_stale");
    EXPECT_TRUE(r.result.ok);
    EXPECT_TRUE(store->empty());
}

TEST_F(CommandsTest, SetLangRelabelsTheTrayMenu) {
    // is_ja() is process-wide state, and the test ends back on English so later tests start from
    // it.
    call("set_lang", {{"lang", "ja"}});
    EXPECT_TRUE(is_ja());
    EXPECT_EQ(shell.menu_labels(), Labels("Tinkerholt を開く", "終了"));

    auto r = call("set_lang", {{"lang", "en"}});
    EXPECT_TRUE(r.result.ok);
    EXPECT_TRUE(r.result.value.is_null());
    EXPECT_FALSE(is_ja());
    EXPECT_EQ(shell.menu_labels(), Labels("Open Tinkerholt", "Quit"));
}

TEST_F(CommandsTest, BadCallsChangeNothing) {
    call("set_lang", {{"lang", "en"}});
    // A number for lang is handled but refused, and the language stays English.
    auto r = call("set_lang", {{"lang", 1}});
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.result.ok);
    EXPECT_FALSE(is_ja());

    shell.clear();
    EXPECT_FALSE(call("Refresh").handled);  // names are case-sensitive
    EXPECT_TRUE(shell.events().empty());
}

namespace {

// A reply that a worker thread fills in; wait() blocks until it has.
struct Awaited {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CommandResult> results;
    // Each reply captures `this`, so an Awaited must outlive every worker that can still answer
    // into it.
    CommandReply reply() {
        return [this](const CommandResult& r) {
            std::lock_guard lock(m);
            results.push_back(r);
            cv.notify_all();
        };
    }
    // Waits up to 30 s and returns false if fewer than n replies arrived.
    bool wait(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= n; });
    }
};

}  // namespace

TEST(CommandGate, WorkerCommandAnswersLaterFromAnotherThreadAndNotAfterClose) {
    auto gate = std::make_shared<CommandGate>();
    Bridge bridge;
    std::promise<void> release;
    auto released = release.get_future().share();
    bridge.add("slow", {"x"}, [released](const std::vector<std::string>& a) {
        released.wait();
        return CommandResult::answer(a[0]);
    });
    // make_async reroutes an already added command's body through the gate, and returns false for
    // a name never added.
    ASSERT_TRUE(bridge.make_async("slow", [&](CommandFn f) { return gate->on_worker(f); }));
    EXPECT_FALSE(bridge.make_async("absent", [&](CommandFn f) { return gate->on_worker(f); }));

    Awaited done;
    // Bad arguments are still answered at once, on the calling thread.
    ASSERT_TRUE(bridge.dispatch("slow", json::object(), done.reply()));
    // The argument error came back before dispatch returned, so no wait is needed here.
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_FALSE(done.results[0].ok);

    ASSERT_TRUE(bridge.dispatch("slow", {{"x", "a"}}, done.reply()));
    EXPECT_EQ(done.results.size(), 1u);  // dispatch returned without waiting
    release.set_value();
    ASSERT_TRUE(done.wait(2));
    EXPECT_EQ(done.results[1].value, "a");
    // The worker answers before it leaves the gate; let it leave.
    for (int i = 0; i < 300 && gate->in_flight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The reply is sent before the worker leaves the gate, hence the poll of up to 300 × 10 ms = 3
    // s.
    ASSERT_EQ(gate->in_flight(), 0u);

    // After close a finished body answers nothing, and nobody waits for it.
    Bridge hung;
    std::promise<void> never;
    auto blocked = never.get_future().share();
    hung.add("hang", {}, [blocked](const std::vector<std::string>&) {
        // Blocks for 200 ms, so it only answers "late" after close has been called.
        blocked.wait_for(std::chrono::milliseconds(200));
        return CommandResult::answer("late");
    });
    hung.make_async("hang", [&](CommandFn f) { return gate->on_worker(f); });
    Awaited late;
    hung.dispatch("hang", json::object(), late.reply());
    EXPECT_EQ(gate->in_flight(), 1u);
    // The body still finishes after close, but its answer is dropped.
    gate->close();
    for (int i = 0; i < 300 && gate->in_flight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(late.results.empty());
}

TEST(CommandGate, NewerCallReplacesOneStillRunningAndBothGetTheNewestAnswer) {
    auto gate = std::make_shared<CommandGate>();
    Bridge bridge;
    std::promise<void> release_first;
    auto first_released = release_first.get_future().share();
    bridge.add("focus", {"id"}, [first_released](const std::vector<std::string>& a) {
        if (a[0] == "first") first_released.wait();  // a hung tool
        return CommandResult::answer("focused " + a[0]);
    });
    // With newest_wins, a newer call supersedes one still running instead of queueing behind it.
    bridge.make_async("focus", [&](CommandFn f) { return gate->newest_wins(f); });

    Awaited done;
    bridge.dispatch("focus", {{"id", "first"}}, done.reply());
    bridge.dispatch("focus", {{"id", "second"}}, done.reply());
    // The second does not queue behind the hung first one.
    ASSERT_TRUE(done.wait(2));
    EXPECT_EQ(done.results[0].value, "focused second");
    EXPECT_EQ(done.results[1].value, "focused second");
    // The first finishing late answers nobody a second time.
    release_first.set_value();
    for (int i = 0; i < 300 && gate->in_flight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first body, released late, adds no third reply.
    EXPECT_EQ(done.results.size(), 2u);
}

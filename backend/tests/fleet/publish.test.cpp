#include "fleet/publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/lang.h"
#include "support/fake_shell.h"

using namespace tinkerholt;
using nlohmann::json;
using Note = test::FakeShell::Note;

namespace {

Session make(std::string id, std::string state, std::string project = "shop") {
    Session s;
    s.session_id = std::move(id);
    s.project = std::move(project);
    s.state = std::move(state);
    return s;
}

}  // namespace

TEST(Publish, NotifiesOncePerTransitionIntoWaiting) {
    set_lang_value("en");
    test::FakeShell shell;
    WaitingMemory memory;
    // One session's state per tick, and the notifications that tick raises.
    struct Tick {
        const char* state;
        size_t notes;
    } ticks[] = {
        {"working", 0}, {"waiting", 1},  // turned waiting between ticks
        {"waiting", 0}, {"waiting", 0},  // stays waiting: silent
        {"working", 0}, {"waiting", 1},  // comes back: notifies again
    };
    for (const auto& t : ticks) {
        shell.clear();
        publish_fleet(shell, {make("a", t.state)}, memory);
        EXPECT_EQ(shell.notes().size(), t.notes) << t.state;
    }
}

TEST(Publish, NotificationTextsFollowTheLanguageAtThatMoment) {
    struct Case {
        const char* lang;
        const char* project;
        Note note;
    } cases[] = {
        {"en", "shop", {"🔔 Your turn", "shop is waiting for you"}},
        {"en", "", {"🔔 Your turn", "An agent is waiting for you"}},
        {"ja", "shop", {"🔔 入力待ち", "shop が手を止めて待っています"}},
        {"ja", "", {"🔔 入力待ち", "エージェント が手を止めて待っています"}},
    };
    for (const auto& c : cases) {
        set_lang_value(c.lang);
        test::FakeShell shell;
        WaitingMemory memory;
        publish_fleet(shell, {make("", "waiting", c.project)}, memory);
        ASSERT_EQ(shell.notes().size(), 1u);
        EXPECT_EQ(shell.notes()[0], c.note);
    }
    set_lang_value("en");
}

TEST(Publish, SharedSessionIdNotifiesOnlyForTheFirst) {
    test::FakeShell shell;
    WaitingMemory memory;
    publish_fleet(shell, {make("dup", "waiting", "one"), make("dup", "waiting", "two")}, memory);
    ASSERT_EQ(shell.notes().size(), 1u);
    EXPECT_EQ(shell.notes()[0].body.rfind("one", 0), 0u);
}

TEST(Publish, TrayTitleIsTheWaitingCountAndEventCarriesTheList) {
    struct Case {
        std::vector<Session> sessions;
        std::optional<std::string> title;
    } cases[] = {
        {{}, std::nullopt},  // empty store: cleared, empty array
        {{make("a", "idle"), make("b", "working")}, std::nullopt},
        {{make("a", "waiting"), make("b", "idle"), make("c", "waiting")}, "2"},
    };
    for (const auto& c : cases) {
        test::FakeShell shell;
        WaitingMemory memory;
        publish_fleet(shell, c.sessions, memory);
        ASSERT_EQ(shell.tray_titles().size(), 1u);
        EXPECT_EQ(shell.tray_titles()[0], c.title);
        ASSERT_EQ(shell.events().size(), 1u);
        EXPECT_EQ(shell.events()[0].name, "fleet-update");
        json list = json::parse(shell.events()[0].payload);
        ASSERT_TRUE(list.is_array());
        ASSERT_EQ(list.size(), c.sessions.size());
        // Fleet order: the waiting sessions come first.
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i]["state"] == "waiting", c.title && i < std::stoul(*c.title)) << i;
    }
}

TEST(Purge, RemovesByLivenessAndAge) {
    const uint64_t now = 10'000'000;
    struct Case {
        const char* what;
        bool ever_live, live_by_id, live_by_folder;
        uint64_t age_ms;
        bool kept;
    } cases[] = {
        {"live agent", true, true, false, 9'000'000, true},
        {"live folder protects a once-live session", true, false, true, 9'000'000, true},
        {"agent seen and ended: removed at once", true, false, false, 0, false},
        {"never live, 4 minutes", false, false, false, 240'000, true},
        {"never live, 6 minutes", false, false, false, 360'000, false},
        {"never live, just under the limit", false, false, false, 300'999, true},
        {"never live, at the limit", false, false, false, 301'000, false},
        {"never live, old, agent in its folder", false, true, true, 360'000, false},
        {"never live, active in the future", false, false, false, 0, true},
    };
    for (const auto& c : cases) {
        Store store;
        Session s = make("id", "");
        s.cwd = "/work/shop";
        s.last_ms = c.age_ms ? now - c.age_ms : now + 5'000;
        store.sessions["/t.jsonl"] = s;
        store.offsets["/t.jsonl"] = 7;

        PurgeInput in;
        in.now_ms = now;
        if (c.ever_live) in.ever_live.insert("id");
        if (c.live_by_id) in.scan.session_ids.insert("id");
        if (c.live_by_folder) in.scan.cwd_counts["/work/shop"] = 1;

        purge_sessions(store, in);
        EXPECT_EQ(store.sessions.size(), c.kept ? 1u : 0u) << c.what;
        EXPECT_EQ(store.offsets.size(), store.sessions.size()) << c.what << ": offset left behind";
    }
}

TEST(Purge, SubagentsAreJudgedByTheirParent) {
    Store store;
    Session sub = make("child", "");
    sub.is_subagent = true;
    sub.parent = "parent";
    sub.last_ms = 1;
    store.sessions["/sub.jsonl"] = sub;

    PurgeInput in;
    in.now_ms = 10'000'000;
    in.ever_live = {"parent"};
    in.scan.session_ids = {"parent"};
    EXPECT_EQ(purge_sessions(store, in), 0u);

    in.scan.session_ids = {"child"};  // the subagent's own id never runs as a process
    EXPECT_EQ(purge_sessions(store, in), 1u);
}

TEST(FleetWorker, FirstLookIsSilentThenPublishesTransitions) {
    set_lang_value("en");
    test::FakeShell shell;
    std::atomic<bool> second_phase{false};
    // Three sessions already wait at start; later "b" leaves and comes back.
    std::atomic<int> calls{0};
    auto take = [&](const StoreHandle&) {
        int n = ++calls;
        std::string b = !second_phase ? "waiting" : (n % 2 ? "working" : "waiting");
        return std::vector<Session>{make("a", "waiting"), make("b", b), make("c", "waiting")};
    };

    auto wait_for = [](auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pred();
    };

    {
        FleetWorker worker(shell, std::make_shared<Store>(), take, std::chrono::milliseconds(5));
        ASSERT_TRUE(wait_for([&] { return shell.events().size() >= 3; }));
        EXPECT_TRUE(shell.notes().empty());
        EXPECT_EQ(shell.tray_titles().back(), "3");

        second_phase = true;
        ASSERT_TRUE(wait_for([&] { return !shell.notes().empty(); }));
    }  // stops and joins here

    auto notes = shell.notes();
    for (const auto& n : notes) EXPECT_EQ(n.body, "shop is waiting for you");
    size_t events = shell.events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(shell.events().size(), events) << "worker kept publishing after it was stopped";
}

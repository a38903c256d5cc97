#include "fleet/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tinkerholt {
namespace {

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kSec = 1000;

// Ids unique to each case, so no case can pass on what another left behind.
std::string fresh_id(const std::string& base) {
    static std::atomic<int> n{0};
    return base + "-" + std::to_string(n++);
}

struct SnapshotTest : ::testing::Test {
    Store store;
    EverLive ever;

    void add(const std::string& path, Session s) { store.put(path, std::move(s)); }
    // As a tick does: the scan's ids and the view's live keys recorded.
    std::vector<Session> take(const Scan& live, uint64_t now = kNow) {
        ever.record(live.session_ids);
        FleetView view = snapshot(store, live, ever, now);
        ever.record(view.live_keys);
        return view.sessions;
    }
    std::unordered_set<std::string> ever_live_copy() const { return ever.ids(); }
    static const Session& by_id(const std::vector<Session>& list, const std::string& id) {
        for (const auto& s : list) {
            if (s.session_id == id) return s;
        }
        static Session none;
        ADD_FAILURE() << "no session " << id;
        return none;
    }
};

Session main_session(const std::string& id, const std::string& kind, uint64_t age_ms,
                     const std::string& tool = "", const std::string& cwd = "") {
    Session s;
    s.session_id = id;
    s.last_kind = kind;
    s.tool = tool;
    s.cwd = cwd;
    s.last_ms = kNow - age_ms;
    return s;
}

TEST_F(SnapshotTest, MainSessionStates) {
    struct Case {
        const char* kind;
        const char* tool;
        uint64_t age;
        enum { Unseen, Live, Gone } seen;
        const char* want;
    } cases[] = {
        {"assistant_tool", "Edit", 100 * kSec, Case::Unseen, "working"},
        {"assistant_tool", "Edit", 181 * kSec - 1, Case::Unseen, "working"},
        {"assistant_tool", "Edit", 181 * kSec, Case::Unseen, "waiting"},
        {"assistant_tool", "Edit", 1801 * kSec - 1, Case::Unseen, "waiting"},
        {"assistant_tool", "Edit", 1801 * kSec, Case::Unseen, "dormant"},
        {"assistant_tool", "Edit", 1801 * kSec, Case::Live, "waiting"},  // no expiry while live
        // Questions and plans wait for the user however old.
        {"assistant_tool", "AskUserQuestion", 2 * 86400 * kSec, Case::Unseen, "waiting"},
        {"assistant_tool", "ExitPlanMode", 2 * 86400 * kSec, Case::Live, "waiting"},
        {"user", "", 60 * kSec, Case::Live, "thinking"},
        {"user", "", 61 * kSec, Case::Live, "waiting"},
        {"user", "", 70 * kSec, Case::Live, "waiting"},
        {"tool_result", "", 5 * kSec, Case::Unseen, "thinking"},
        {"assistant_text", "", 1 * kSec, Case::Live, "waiting"},
        {"", "", 1 * kSec, Case::Live, "idle"},
        // Its agent was seen and is gone.
        {"assistant_tool", "AskUserQuestion", 20 * kSec, Case::Gone, "idle"},
        {"user", "", 31 * kSec - 1, Case::Gone, "idle"},
        {"user", "", 31 * kSec, Case::Gone, "dormant"},
    };
    for (const auto& c : cases) {
        store.remove_if([](auto&, auto&) { return true; });
        std::string id = fresh_id("m");
        add("/p/-w/" + id + ".jsonl", main_session(id, c.kind, c.age, c.tool));
        Scan live;
        if (c.seen != Case::Unseen) live.session_ids.insert(id);
        if (c.seen == Case::Gone) take(live);
        if (c.seen == Case::Gone) live.session_ids.clear();
        auto list = take(live);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(state_name(list[0].state), c.want) << c.kind << " " << c.tool << " age " << c.age;
    }
}

TEST_F(SnapshotTest, SubagentStates) {
    std::string parent = fresh_id("parent");
    auto sub = [&](const std::string& kind, uint64_t age) {
        Session s = main_session("agent-1", kind, age);
        s.is_subagent = true;
        s.parent = parent;
        s.cwd = "/w/sub";
        return s;
    };
    struct Case {
        const char* kind;
        uint64_t age;
        bool parent_live;
        bool folder_live;
        const char* want;
    } cases[] = {
        {"assistant_text", 5 * kSec, true, false, "thinking"},
        // Its answer given, a finished subagent leaves within seconds, not
        // once its 121 s are up.
        {"assistant_text", 6 * kSec, true, false, "dormant"},
        {"user", 60 * kSec, true, false, "thinking"},
        {"assistant_tool", 5 * kSec, false, true, "working"},  // any agent in its folder
        {"assistant_text", 121 * kSec, true, false, "dormant"},
        {"assistant_tool", 120 * kSec, true, false, "working"},
    };
    for (const auto& c : cases) {
        store.remove_if([](auto&, auto&) { return true; });
        add("/p/-w/" + parent + "/subagents/agent-1.jsonl", sub(c.kind, c.age));
        Scan live;
        if (c.parent_live) live.session_ids.insert(parent);
        if (c.folder_live) live.cwd_counts["/w/sub"] = 1;
        auto list = take(live);
        EXPECT_EQ(state_name(list[0].state), c.want) << c.kind << " age " << c.age;
    }
    // The parent was live on the previous call and is gone now, with no
    // agent left in the folder: dormant at once.
    auto list = take({});
    EXPECT_EQ(state_name(list[0].state), "dormant");
}

TEST_F(SnapshotTest, MatchingByIdThenByFolder) {
    const std::string dir = "/w/shared";
    std::string matched = fresh_id("id");
    add("/p/-w-shared/a.jsonl", main_session(matched, "assistant_text", 500 * kSec, "", dir));
    std::vector<std::string> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(fresh_id("other"));
        add("/p/-w-shared/" + others.back() + ".jsonl",
            main_session(others.back(), "assistant_tool", (10 + i) * kSec, "Bash", dir));
    }
    Scan live;
    live.session_ids.insert(matched);
    live.cwd_counts[dir] = 2;
    auto list = take(live);
    // The id match plus the most recent of the rest; the others were never
    // seen and are still within the tool window.
    EXPECT_EQ(state_name(by_id(list, matched).state), "waiting");
    auto ever = ever_live_copy();
    EXPECT_TRUE(ever.contains(matched));
    EXPECT_TRUE(ever.contains(others[0]));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(ever.contains(others[i])) << i;

    // An id on a command line without a transcript yet lowers the id-match
    // count, so one more session of the folder is taken by folder.
    live.session_ids = {fresh_id("no-transcript")};
    take(live);
    ever = ever_live_copy();
    EXPECT_TRUE(ever.contains(others[1]));
    EXPECT_FALSE(ever.contains(others[2]));
}

TEST_F(SnapshotTest, FolderFilledFromTheOnlyLiveMatch) {
    std::string a = fresh_id("nocwd");
    add("/p/-w-my-app/" + a + ".jsonl", main_session(a, "user", 5 * kSec));
    std::string b = fresh_id("nocwd");
    add("/p/-w-x-y/" + b + ".jsonl", main_session(b, "user", 5 * kSec));

    Scan live;
    live.cwd_counts["/w/my.app"] = 1;
    live.cwd_counts["/w/x.y"] = 1;
    live.cwd_counts["/w/x-y"] = 1;  // same folder name as /w/x.y: ambiguous
    auto list = take(live);
    EXPECT_EQ(by_id(list, a).cwd, "/w/my.app");
    EXPECT_EQ(by_id(list, a).project, "my.app");
    EXPECT_TRUE(ever_live_copy().contains(a));  // matched by folder in the same call
    EXPECT_EQ(by_id(list, b).cwd, "");
    EXPECT_EQ(store.session("/p/-w-my-app/" + a + ".jsonl")->cwd, "");  // copies only
}

TEST_F(SnapshotTest, ProjectFallbackAndFutureTimes) {
    add("/p/-w/long.jsonl", main_session("0123456789abcdef", "user", 0));
    add("/p/-w/short.jsonl", main_session("abcde", "user", 0));
    Session zero = main_session("zero", "assistant_tool", 0, "Edit");
    zero.last_ms = 0;  // age is the whole clock
    add("/p/-w/zero.jsonl", zero);
    Session future = main_session("future", "assistant_tool", 0, "Edit");
    future.last_ms = kNow + 5000;
    add("/p/-w/future.jsonl", future);
    auto list = take({});
    EXPECT_EQ(by_id(list, "0123456789abcdef").project, "01234567");
    EXPECT_EQ(by_id(list, "abcde").project, "abcde");
    EXPECT_EQ(state_name(by_id(list, "zero").state), "dormant");
    EXPECT_EQ(state_name(by_id(list, "future").state), "working");
    store.for_each([](const auto&, const Session& s) { EXPECT_EQ(s.state, State::None); });

    std::string id = fresh_id("empty-store");
    store.remove_if([](auto&, auto&) { return true; });
    Scan live;
    live.session_ids.insert(id);
    EXPECT_TRUE(take(live).empty());
    EXPECT_TRUE(ever_live_copy().contains(id));
}

TEST_F(SnapshotTest, ManyLiveIdsAndFolders) {
    // Enough live ids and folders that lookups collide and wrap around.
    Scan live;
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i) {
        ids.push_back(fresh_id("many"));
        const std::string cwd = "/w/many/" + std::to_string(i % 50);
        add("/p/-w-many/" + ids.back() + ".jsonl",
            main_session(ids.back(), "user", 100 * kSec, "", cwd));
        if (i % 3 == 0) live.session_ids.insert(ids.back());
        if (i % 3 == 1 && i < 150)
            live.cwd_counts["/w/many/x" + std::to_string(i)] = 1;  // no session
    }
    for (int i = 0; i < 10; ++i) live.cwd_counts["/w/many/" + std::to_string(40 + i)] = 100;
    auto list = take(live);
    for (int i = 0; i < 600; ++i) {
        // Live and past the reply window: waiting. Never seen and older
        // than it, but within the unseen expiry: waiting too; so tell them
        // apart by the ever-live set.
        const bool live_by_id = i % 3 == 0;
        const bool live_by_folder = i % 50 >= 40;
        EXPECT_EQ(ever_live_copy().contains(ids[i]), live_by_id || live_by_folder) << i;
        EXPECT_EQ(state_name(by_id(list, ids[i]).state), "waiting") << i;
    }
}

TEST_F(SnapshotTest, CompactionAgentsMakeTheirSessionCompacting) {
    struct Case {
        const char* why;
        uint64_t parent_age;
        uint64_t compaction_age;
        bool want;
    } cases[] = {
        {"written after the session's last record, just now", 40 * kSec, 2 * kSec, true},
        {"29 s ago is still now", 40 * kSec, 29 * kSec, true},
        {"30 s ago is over", 40 * kSec, 30 * kSec, false},
        {"older than the session's own last record", 5 * kSec, 10 * kSec, false},
    };
    for (const auto& c : cases) {
        store.remove_if([](auto&, auto&) { return true; });
        const std::string id = fresh_id("compacting");
        add("/p/-w/" + id + ".jsonl", main_session(id, "assistant_tool", c.parent_age, "Edit"));
        Session agent = new_session_for("/p/-w/" + id + "/subagents/agent-acompact-9c1.jsonl");
        agent.last_kind = "assistant_text";
        agent.tool = "Read";
        agent.msg_count = 40;
        agent.last_ms = kNow - c.compaction_age;
        add("/p/-w/" + id + "/subagents/agent-acompact-9c1.jsonl", agent);
        // An ordinary subagent beside it is still a villager.
        Session helper = new_session_for("/p/-w/" + id + "/subagents/agent-a11.jsonl");
        helper.last_ms = kNow;
        add("/p/-w/" + id + "/subagents/agent-a11.jsonl", helper);

        auto list = take({});
        ASSERT_EQ(list.size(), 2u) << c.why;  // the compaction agent is nobody's villager
        const Session& s = by_id(list, id);
        EXPECT_EQ(s.compacting, c.want) << c.why;
        // Its records count for nothing else.
        EXPECT_EQ(s.tool, "Edit") << c.why;
        EXPECT_EQ(s.last_ms, kNow - c.parent_age) << c.why;
        EXPECT_FALSE(by_id(list, "agent-a11").compacting);
    }
}

TEST(SortFleet, RankThenMostRecentStable) {
    auto s = [](const char* id, State state, uint64_t ms) {
        Session x;
        x.session_id = id;
        x.state = state;
        x.last_ms = ms;
        return x;
    };
    std::vector<Session> list = {s("d", State::Dormant, 9),  s("i", State::Idle, 1),
                                 s("t", State::Thinking, 1), s("w1", State::Waiting, 1),
                                 s("k", State::Working, 1),  s("w2", State::Waiting, 5),
                                 s("x", State::None, 99),    s("w3", State::Waiting, 1)};
    sort_fleet(list);
    std::vector<std::string> ids;
    for (const auto& x : list) ids.push_back(x.session_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"w2", "w1", "w3", "k", "t", "i", "x", "d"}));
}

}  // namespace
}  // namespace tinkerholt

#include "fleet/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "ports/lang.h"
#include "sessions/ingest.h"
#include "support/fake_front_end.h"
#include "support/temp_dir.h"
#include "sys/clock.h"

using namespace tinkerholt;
using nlohmann::json;
using Note = test::FakeFrontEnd::Note;

namespace {

State state_named(std::string_view name) {
    for (State s : {State::Waiting, State::Working, State::Thinking, State::Idle, State::Dormant})
        if (state_name(s) == name) return s;
    return State::None;
}

Session make(std::string id, std::string_view state, std::string project = "shop") {
    Session s;
    s.session_id = std::move(id);
    s.project = std::move(project);
    s.state = state_named(state);
    return s;
}

}  // namespace

TEST(Publish, NotifiesOncePerTransitionIntoWaiting) {
    set_lang_value("en");
    test::FakeFrontEnd shell;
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
        test::FakeFrontEnd shell;
        WaitingMemory memory;
        publish_fleet(shell, {make("", "waiting", c.project)}, memory);
        ASSERT_EQ(shell.notes().size(), 1u);
        EXPECT_EQ(shell.notes()[0], c.note);
    }
    set_lang_value("en");
}

TEST(Publish, SharedSessionIdNotifiesOnlyForTheFirst) {
    test::FakeFrontEnd shell;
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
        test::FakeFrontEnd shell;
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
        store.put("/t.jsonl", s, 7);

        PurgeInput in;
        in.now_ms = now;
        if (c.ever_live) in.ever_live.insert("id");
        if (c.live_by_id) in.scan.session_ids.insert("id");
        if (c.live_by_folder) in.scan.cwd_counts["/work/shop"] = 1;

        purge_sessions(store, in);
        EXPECT_EQ(store.size(), c.kept ? 1u : 0u) << c.what;
        EXPECT_EQ(store.follows("/t.jsonl"), c.kept) << c.what << ": offset left behind";
    }
}

TEST(Purge, SubagentsAreJudgedByTheirParent) {
    Store store;
    Session sub = make("child", "");
    sub.is_subagent = true;
    sub.parent = "parent";
    sub.last_ms = 1;
    store.put("/sub.jsonl", sub);

    PurgeInput in;
    in.now_ms = 10'000'000;
    in.ever_live = {"parent"};
    in.scan.session_ids = {"parent"};
    EXPECT_EQ(purge_sessions(store, in), 0u);

    in.scan.session_ids = {"child"};  // the subagent's own id never runs as a process
    EXPECT_EQ(purge_sessions(store, in), 1u);
}

namespace {

constexpr uint64_t kT0 = 1'800'000'000'000;

bool wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

// A main session whose state the clock decides: an assistant's text waits
// at any age, a user's prompt is "thinking" for a minute, then waits.
Session recorded(const std::string& id, const std::string& kind) {
    Session s;
    s.session_id = id;
    s.project = "shop";
    s.last_kind = kind;
    s.last_ms = kT0;
    return s;
}

}  // namespace

TEST(FleetWorker, FirstLookIsSilentThenPublishesTransitions) {
    set_lang_value("en");
    test::FakeFrontEnd shell;
    std::atomic<bool> second_phase{false};
    // Three sessions already wait at start; later "b" leaves and comes back.
    auto store = std::make_shared<Store>();
    store->put("/p/-w/a.jsonl", recorded("a", "assistant_text"));
    store->put("/p/-w/b.jsonl", recorded("b", "user"));
    store->put("/p/-w/c.jsonl", recorded("c", "assistant_text"));
    std::atomic<int> calls{0};
    FleetInputs inputs;
    inputs.clock = [&] {
        int n = ++calls;
        bool b_waits = !second_phase || n % 2 == 0;
        return kT0 + (b_waits ? 70'000 : 1'000);
    };

    {
        FleetWorker worker(shell, store, inputs, {std::chrono::milliseconds(5)});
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

// One tick runs its steps in order: the scan names a live folder, whose
// newest transcript is read before the snapshot (so a line no watcher has
// reported is already published), and the agent found by folder is then
// remembered as seen: once it is gone, its session is idle, not waiting.
TEST(FleetPipeline, ComputeScansReseedsRecordsSnapshots) {
    test::TempDir dir;
    dir.write("-w-app/s1.jsonl",
              R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})"
              "\n");
    test::FakeFrontEnd shell;
    auto store = std::make_shared<Store>();
    std::vector<std::string> steps;
    Scan running;
    running.cwd_counts["/w/app"] = 1;
    FleetInputs inputs;
    inputs.root = dir.path();
    inputs.clock = [] { return sys::now_ms(); };
    inputs.scan = [&] {
        steps.push_back("scan");
        return steps.size() == 1 ? running : Scan{};
    };
    FleetPipeline pipeline(store, inputs);
    WaitingMemory memory;

    publish_fleet(shell, pipeline.compute(), memory);
    ASSERT_EQ(shell.events().size(), 1u);
    json first = json::parse(shell.events()[0].payload);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["cwd"], "/w/app");
    EXPECT_EQ(first[0]["state"], "waiting");
    EXPECT_TRUE(store->ever_live().contains("s1"));
    EXPECT_EQ(shell.notes().size(), 1u);

    publish_fleet(shell, pipeline.compute(false), memory);  // a nudge: the last scan again
    EXPECT_EQ(steps.size(), 1u);

    publish_fleet(shell, pipeline.compute(), memory);  // the agent has gone
    json second = json::parse(shell.events().back().payload);
    EXPECT_EQ(second[0]["state"], "idle");
    EXPECT_EQ(steps.size(), 2u);
}

// Nudges within the debounce share one tick; a lone nudge is published
// without waiting for the next regular tick.
TEST(FleetWorker, NudgesAreDebouncedIntoOnePublication) {
    test::FakeFrontEnd shell;
    auto store = std::make_shared<Store>();
    FleetInputs inputs;
    FleetWorker::Timing timing{std::chrono::hours(1), std::chrono::milliseconds(300)};
    FleetWorker worker(shell, store, inputs, timing);
    ASSERT_EQ(shell.events().size(), 1u);  // the first look, published before it returned
    for (int i = 0; i < 100; ++i) worker.nudge();
    ASSERT_TRUE(wait_for([&] { return shell.events().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(shell.events().size(), 2u);

    worker.nudge();
    ASSERT_TRUE(wait_for([&] { return shell.events().size() >= 3; }));
}

// `refresh` asks the worker: it announces every session waiting then, once,
// answers after publishing, and the worker does not announce them again.
TEST(FleetWorker, RefreshAnnouncesWhatWaitsOnceAndAnswersAfterPublishing) {
    set_lang_value("en");
    test::FakeFrontEnd shell;
    auto store = std::make_shared<Store>();
    store->put("/p/-w/a.jsonl", recorded("a", "assistant_text"));
    std::atomic<uint64_t> now{kT0 + 70'000};
    FleetInputs inputs;
    inputs.clock = [&] { return now.load(); };
    FleetWorker worker(shell, store, inputs, {std::chrono::hours(1), std::chrono::milliseconds(1)});
    EXPECT_TRUE(shell.notes().empty());  // waiting at start is not news

    std::atomic<size_t> events_at_answer{0};
    std::atomic<int> answers{0};
    for (int i = 0; i < 2; ++i) {
        worker.refresh(FleetWorker::Purge::No, [&](size_t) {
            events_at_answer = shell.events().size();
            ++answers;
        });
    }
    ASSERT_TRUE(wait_for([&] { return answers == 2; }));
    EXPECT_EQ(events_at_answer, 2u);      // both answered after one publication
    EXPECT_EQ(shell.notes().size(), 1u);  // the refresh announced it
    worker.nudge();
    ASSERT_TRUE(wait_for([&] { return shell.events().size() >= 3; }));
    EXPECT_EQ(shell.notes().size(), 1u);  // and the worker's next look did not again

    now = kT0 + kPurgeAgeMs;
    std::atomic<size_t> removed{99};
    worker.refresh(FleetWorker::Purge::Yes, [&](size_t n) { removed = n; });
    ASSERT_TRUE(wait_for([&] { return removed != 99; }));
    EXPECT_EQ(removed, 1u);  // never live and long inactive
    EXPECT_TRUE(store->empty());
}

// The silent first look is taken before the worker is handed out: a session
// that turns waiting right after (the watcher starts then) is announced.
TEST(FleetWorker, WaitingRightAfterStartIsAnnounced) {
    set_lang_value("en");
    test::FakeFrontEnd shell;
    auto store = std::make_shared<Store>();
    FleetInputs inputs;
    inputs.clock = [] { return kT0 + 70'000; };
    FleetWorker worker(shell, store, inputs, {std::chrono::hours(1), std::chrono::milliseconds(1)});
    store->put("/p/-w/a.jsonl", recorded("a", "assistant_text"));
    worker.nudge();
    ASSERT_TRUE(wait_for([&] { return !shell.notes().empty(); }));
    EXPECT_EQ(shell.notes().size(), 1u);
}

// The hook events a tick folds in come from the feed in its inputs, and from
// no other: a pipeline given none, or a feed of another state folder, keeps
// the transcript's state.
TEST(FleetPipeline, FoldsInTheHookEventsOfItsOwnFeed) {
    test::TempDir dir;
    const auto asked = dir.path() / "asked";
    ASSERT_TRUE(hooks::append_line(
        asked,
        hooks::event_line({kT0 + 500, hooks::EventKind::PermissionRequest, "a", "Bash", "", ""})));
    auto store = std::make_shared<Store>();
    store->put("/p/-w/a.jsonl", recorded("a", "user"));  // thinking, by the transcript
    struct Case {
        const char* what;
        std::shared_ptr<hooks::HookFeed> feed;
        std::string state, waiting_for;
    } cases[] = {
        {"the feed that read the prompt", std::make_shared<hooks::HookFeed>(asked), "waiting",
         "approval"},
        {"no feed", nullptr, "thinking", ""},
        {"a feed of another folder", std::make_shared<hooks::HookFeed>(dir.path() / "quiet"),
         "thinking", ""},
    };
    for (const auto& c : cases) {
        FleetInputs inputs;
        inputs.scan = [] { return Scan{}; };
        inputs.clock = [] { return kT0 + 1'000; };
        inputs.hooks = c.feed;
        std::vector<Session> fleet = FleetPipeline(store, inputs).compute();
        ASSERT_EQ(fleet.size(), 1u) << c.what;
        EXPECT_EQ(state_name(fleet[0].state), c.state) << c.what;
        EXPECT_EQ(fleet[0].waiting_for, c.waiting_for) << c.what;
    }
}

// Claude Code's registry names a live session that no command line does:
// it is live by its id (ever live once it goes), and its word decides.
TEST(FleetPipeline, TakesClaudeCodesRegistryAsTheFirstWord) {
    auto store = std::make_shared<Store>();
    Session a = recorded("a", "user");  // thinking, by the transcript
    a.msg_count = 2;
    store->put("/p/-w/a.jsonl", a);
    RegistryEntry idle;
    idle.pid = 9;
    idle.session_id = "a";
    idle.status = "idle";
    idle.proc_start = "1";
    std::vector<RegistryEntry> said{idle};
    FleetInputs inputs;
    inputs.scan = [] { return Scan{}; };
    inputs.clock = [] { return kT0 + 1'000; };
    inputs.registry = [&] { return said; };
    FleetPipeline pipeline(store, inputs);
    std::vector<Session> fleet = pipeline.compute();
    ASSERT_EQ(fleet.size(), 1u);
    EXPECT_EQ(state_name(fleet[0].state), "waiting");
    EXPECT_EQ(fleet[0].waiting_for, "input");
    EXPECT_TRUE(store->ever_live().contains("a"));
    // Gone from the registry and from the processes: ended.
    said.clear();
    EXPECT_EQ(state_name(pipeline.compute()[0].state), "idle");
}

namespace {

// A transcript's only record, from long ago: never live, so a purge clears it.
constexpr std::string_view kOldPrompt =
    R"({"type":"user","timestamp":"2020-01-01T00:00:00Z","message":{"content":"fix it"}})"
    "\n";
// One without a time: it counts as written now, so a purge keeps it.
constexpr std::string_view kRecentPrompt = R"({"type":"user","message":{"content":"go on"}})"
                                           "\n";

// The transcripts folder and the state folder of one user, and the app's
// start on them: a new store, the cleared file read again, the seed.
struct Restarts {
    test::TempDir dir;
    std::filesystem::path root = dir.path() / "projects";
    std::filesystem::path kept = dir.path() / "state" / "tinkerholt" / "cleared.json";

    std::pair<StoreHandle, std::unique_ptr<FleetPipeline>> start() {
        auto store = std::make_shared<Store>();
        FleetInputs inputs;
        inputs.scan = [] { return Scan{}; };
        inputs.root = root;
        inputs.cleared = std::make_shared<ClearedTranscripts>(kept);
        auto pipeline = std::make_unique<FleetPipeline>(store, inputs);
        pipeline->seed();
        return {store, std::move(pipeline)};
    }
};

}  // namespace

// What a refresh cleared stays cleared after a restart, and a watcher's look
// at the unchanged file does not bring it back either; a transcript that
// changes in any way (a line more, rewritten, replaced) comes back whole.
TEST(Purge, WhatItClearedStaysClearedAfterARestartUntilTheTranscriptChanges) {
    namespace fs = std::filesystem;
    auto append = [](const fs::path& p) {
        std::ofstream(p, std::ios::app) << R"({"type":"user","message":{"content":"more"}})"
                                        << "\n";
    };
    auto rewrite = [](const fs::path& p) {
        std::string text(kOldPrompt);
        text.replace(text.find("fix it"), 6, "fix me");  // the same size, other bytes
        std::ofstream(p, std::ios::trunc) << text;
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
    };
    auto replace = [](const fs::path& p) {
        std::ofstream(p.string() + ".new") << kOldPrompt;
        fs::rename(p.string() + ".new", p);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool back;
        const char* title;  // read again from its first line
    } cases[] = {
        {"unchanged: stays cleared", nullptr, false, ""},
        {"a line appended: back", append, true, "fix it"},
        {"rewritten, same size: back", rewrite, true, "fix me"},
        {"replaced by another file: back", replace, true, "fix it"},
    };
    for (const auto& c : cases) {
        Restarts app;
        const fs::path cleared = app.dir.write("projects/-w-shop/gone.jsonl", kOldPrompt);
        const fs::path kept = app.dir.write("projects/-w-shop/kept.jsonl", kRecentPrompt);
        {
            auto [store, pipeline] = app.start();
            ASSERT_TRUE(store->follows(cleared)) << c.what;
            EXPECT_EQ(pipeline->purge(), 1u) << c.what;
            EXPECT_FALSE(ingest(*store, cleared)) << c.what << ": the watcher brought it back";
        }
        if (c.change) c.change(cleared);
        auto [store, pipeline] = app.start();
        EXPECT_EQ(store->follows(cleared), c.back) << c.what;
        EXPECT_TRUE(store->follows(kept)) << c.what;
        if (c.back) {
            EXPECT_EQ(store->session(cleared)->title, c.title) << c.what;
        }
    }

    // Kept privately: the folder 0700, the file 0600.
    Restarts app;
    app.dir.write("projects/-w-shop/gone.jsonl", kOldPrompt);
    EXPECT_EQ(app.start().second->purge(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(app.kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(app.kept.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A kept file that others may have written is not believed (the sessions it
// names come back) nor written, and says why.
TEST(Purge, AKeptFileOthersCouldChangeIsIgnoredWithTheReason) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        const char* why;
    } cases[] = {
        {"others may write it", [](const fs::path& p) { fs::permissions(p, fs::perms(0666)); },
         "other users may write it (mode 0666)"},
        {"a link",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".real");
             fs::create_symlink(p.string() + ".real", p);
         },
         "it is a symbolic link"},
        {"the folder is a link",
         [](const fs::path& p) {
             const fs::path dir = p.parent_path();
             fs::rename(dir, dir.string() + ".real");
             fs::create_directory_symlink(dir.string() + ".real", dir);
         },
         "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        Restarts app;
        const fs::path gone = app.dir.write("projects/-w-shop/gone.jsonl", kOldPrompt);
        EXPECT_EQ(app.start().second->purge(), 1u) << c.what;
        c.spoil(app.kept);
        const std::string before = test::file_text(app.kept);
        auto cleared = std::make_shared<ClearedTranscripts>(app.kept);
        ASSERT_TRUE(cleared->refusal()) << c.what;
        EXPECT_NE(cleared->refusal()->find(c.why), std::string::npos) << *cleared->refusal();
        EXPECT_EQ(cleared->size(), 0u) << c.what;
        auto [store, pipeline] = app.start();
        EXPECT_TRUE(store->follows(gone)) << c.what;
        pipeline->purge();
        EXPECT_EQ(test::file_text(app.kept), before) << c.what << ": written all the same";
    }
}

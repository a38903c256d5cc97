#include "sessions/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "support/temp_dir.h"
#include "sys/clock.h"

namespace tinkerholt {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLine = R"({"type":"user","message":{"content":"hi"}})"
                          "\n";

void append(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

struct WatcherTest : ::testing::Test {
    TempDir dir;
    fs::path root = dir.path() / "projects";
    StoreHandle store = std::make_shared<Store>();
    std::unique_ptr<sys::DirWatcher> watcher;
    std::atomic<int> nudges{0};
    std::jthread worker;  // last: stops before the watcher goes

    void SetUp() override {
        fs::create_directories(root / "-w-a");
        auto made = make_transcript_watcher(root);
        ASSERT_TRUE(made) << made.error();
        watcher = std::move(*made);
        worker = std::jthread([this](std::stop_token stop) {
            run_watcher(stop, root, *store, *watcher, [this] { ++nudges; });
        });
        // The watches are in place once a change below the root is seen;
        // writes made before that are not noticed, so keep writing.
        auto probe = root / "-w-a" / "probe.jsonl";
        for (int i = 0; i < 500 && count(probe) == 0; ++i) {
            append(probe, kLine);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(count(probe), 0u);
    }

    uint64_t count(const fs::path& p) {
        auto s = store->session(p);
        return s ? s->msg_count : 0;
    }

    // Waits (up to a generous limit, not a timing requirement) for the file
    // to reach `n` applied records.
    bool wait_for(const fs::path& p, uint64_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (count(p) >= n) return count(p) == n;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(WatcherTest, FollowsFoldersCreatedAfterStart) {
    // A new project folder and, inside it, a subagents folder: the files are
    // written right after their folders appear, usually before the watcher
    // has added a watch for them.
    auto project = root / "-w-new";
    auto sub = project / "p1" / "subagents";
    fs::create_directories(sub);
    append(sub / "agent-1.jsonl", kLine);
    append(project / "p1.jsonl", kLine);
    EXPECT_TRUE(wait_for(sub / "agent-1.jsonl", 1));
    EXPECT_TRUE(wait_for(project / "p1.jsonl", 1));

    // Later writes in the new folders are seen as well.
    append(sub / "agent-1.jsonl", kLine);
    EXPECT_TRUE(wait_for(sub / "agent-1.jsonl", 2));
    EXPECT_EQ(store->session(sub / "agent-1.jsonl")->parent, "p1");
    EXPECT_GT(nudges, 0);
}

TEST_F(WatcherTest, LineInTwoPiecesIsAppliedOnce) {
    auto p = root / "-w-a" / "s.jsonl";
    append(p, kLine.substr(0, 9));
    append(p, kLine.substr(9));
    append(p, kLine);
    EXPECT_TRUE(wait_for(p, 2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(p), 2u);
}

TEST_F(WatcherTest, IgnoresObserverFoldersAndStops) {
    auto obs = root / "-me--claude-mem-observer-sessions";
    fs::create_directories(obs);
    append(obs / "o.jsonl", kLine);
    auto p = root / "-w-a" / "after.jsonl";
    append(p, kLine);
    EXPECT_TRUE(wait_for(p, 1));
    EXPECT_EQ(count(obs / "o.jsonl"), 0u);

    worker.request_stop();
    worker.join();  // returns: the worker honours the stop request
}

TEST(Watcher, NoWatcherWithoutFolder) {
    TempDir dir;
    EXPECT_FALSE(make_transcript_watcher(dir.path() / "missing"));
}

// Hands out canned batches, then ends.
class FakeWatcher : public sys::DirWatcher {
public:
    std::vector<sys::WatchBatch> batches;
    sys::WatchBatch next(std::stop_token) override {
        if (batches.empty()) return {.paths = {}, .overflow = false, .ended = true};
        auto b = std::move(batches.front());
        batches.erase(batches.begin());
        return b;
    }
};

// After lost events every followed or recent transcript is read again:
// what was written meanwhile is applied once, and only that nudges.
TEST(Watcher, OverflowRescansEverything) {
    TempDir dir;
    const fs::path root = dir.path();
    Store store;
    auto a = dir.write("-w-a/a.jsonl", kLine);
    auto b = dir.write("-w-b/b.jsonl", kLine + kLine);
    ingest(store, a);
    append(a, kLine);  // its event was lost

    FakeWatcher watcher;
    watcher.batches.push_back({.paths = {}, .overflow = true, .ended = false});
    watcher.batches.push_back(
        {.paths = {a}, .overflow = false, .ended = false});  // nothing new left: no nudge
    int nudges = 0;
    run_watcher({}, root, store, watcher, [&] { ++nudges; });
    EXPECT_EQ(store.session(a)->msg_count, 2u);
    EXPECT_EQ(store.session(b)->msg_count, 2u);
    EXPECT_EQ(nudges, 1);
}

// The caller seeded the folder under a watch made first: a line written
// before the watcher thread began is in that watch's events.
TEST(Watcher, WhatWasWrittenBeforeTheWatchBeganIsRead) {
    TempDir dir;
    const fs::path root = dir.path() / "projects";
    auto a = dir.write("projects/-w-a/a.jsonl", kLine);
    Store store;
    auto watch = make_transcript_watcher(root);
    ASSERT_TRUE(watch) << watch.error();
    seed(store, root, Scan{}, sys::now_ms());
    ASSERT_EQ(store.session(a)->msg_count, 1u);
    append(a, kLine);

    std::atomic<int> nudges{0};
    std::jthread follower([&, watch = std::move(*watch)](std::stop_token stop) mutable {
        follow_root(
            stop, root, store, [&] { ++nudges; }, std::move(watch));
    });
    for (int i = 0; i < 1000 && nudges == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(nudges, 1);
    EXPECT_EQ(store.session(a)->msg_count, 2u);
}

}  // namespace
}  // namespace tinkerholt

#include "sys/dir_watcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace tinkerholt::sys {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

bool has(const WatchBatch& b, const fs::path& p) {
    return std::find(b.paths.begin(), b.paths.end(), p) != b.paths.end();
}

TEST(DirWatcher, NewFolderReportsFilesWrittenBeforeItsWatch) {
    TempDir dir;
    auto made = make_dir_watcher(dir.path());
    ASSERT_TRUE(made) << made.error();
    auto& watcher = *made;
    // Everything is in place before the watcher reads a single event, so
    // the deep file can only be found by listing the new folder.
    dir.write("proj/s1/subagents/a.jsonl", "x\n");
    WatchBatch batch = watcher->next({});
    EXPECT_TRUE(has(batch, dir.path() / "proj" / "s1" / "subagents" / "a.jsonl"));

    dir.write("proj/s1/subagents/b.jsonl", "x\n");
    batch = watcher->next({});
    EXPECT_TRUE(has(batch, dir.path() / "proj" / "s1" / "subagents" / "b.jsonl"));
}

TEST(DirWatcher, SkippedFoldersAreNotWatched) {
    TempDir dir;
    fs::create_directories(dir.path() / "skip");
    auto made = make_dir_watcher(dir.path(), [](const fs::path& n) { return n == "skip"; });
    ASSERT_TRUE(made) << made.error();
    auto& watcher = *made;
    dir.write("skip/a.jsonl", "x\n");
    dir.write("b.jsonl", "x\n");
    WatchBatch batch = watcher->next({});
    EXPECT_FALSE(has(batch, dir.path() / "skip" / "a.jsonl"));
    EXPECT_TRUE(has(batch, dir.path() / "b.jsonl"));
}

TEST(DirWatcher, OverflowIsReportedAndNewFoldersStillWatched) {
    TempDir dir;
    fs::create_directories(dir.path() / "flood");
    auto made = make_dir_watcher(dir.path());
    ASSERT_TRUE(made) << made.error();
    auto& watcher = *made;
    long limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit > 200000) GTEST_SKIP() << "kernel queue too large to overflow quickly";
    // Each new file queues several events; far more than the queue holds.
    for (long i = 0; i < limit; ++i) {
        std::ofstream(dir.path() / "flood" / std::to_string(i)) << "x";
    }
    fs::create_directories(dir.path() / "late");
    WatchBatch batch;
    while (!batch.overflow) {
        batch = watcher->next({});
        ASSERT_FALSE(batch.ended);
    }
    // The folder made during the lost stretch is watched after the rescan.
    auto p = dir.write("late/s.jsonl", "x\n");
    bool seen = false;
    while (!seen) {
        batch = watcher->next({});
        ASSERT_FALSE(batch.ended);
        seen = has(batch, p);
    }
}

TEST(DirWatcher, StopEndsTheWait) {
    TempDir dir;
    auto made = make_dir_watcher(dir.path());
    ASSERT_TRUE(made) << made.error();
    auto& watcher = *made;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(watcher->next(stop.get_token()).ended);
    auto missing = make_dir_watcher(dir.path() / "missing");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();
}

}  // namespace

// Waiting for a folder that is not there yet costs nothing while nothing
// it waits for happens: after anything else changed beside it (the app makes
// its state folder at start), the wait once woke itself at once, for ever,
// and kept a core busy in an app started before ~/.claude/projects existed.
// Counted in the waiting thread's own CPU time.
TEST(WaitForDir, SleepsUntilTheFolderAppearsAndThenReturns) {
    TempDir dir;
    const fs::path target = dir.path() / "not" / "yet";
    std::stop_source stop;
    double cpu_ms = -1;
    bool found = false;
    std::thread waiter([&] {
        found = wait_for_dir(target, stop.get_token());
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        cpu_ms = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                 usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::create_directories(dir.path() / "other");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::create_directories(target);
    waiter.join();
    EXPECT_TRUE(found);
    EXPECT_LT(cpu_ms, 100) << "the wait kept a core busy";
}

}  // namespace tinkerholt::sys

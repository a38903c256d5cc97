#include "sessions/ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "sessions/seed.h"
#include "support/temp_dir.h"
#include "sys/clock.h"

namespace tinkerholt {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string user_line(int n) {
    return R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"content":"p)" +
           std::to_string(n) + "\"}}\n";
}

void append(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

struct Fixture : ::testing::Test {
    TempDir dir;
    StoreHandle store = std::make_shared<Store>();

    std::optional<Session> session(const fs::path& p) { return store->session(p); }
    uint64_t count(const fs::path& p) { return session(p) ? session(p)->msg_count : 0; }
};

TEST(SplitLines, Table) {
    struct Case {
        std::string text;
        std::vector<std::string_view> want;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},      // CRLF; last line without LF kept
        {"\n  \n\t\r\nx\n", {"x"}},  // blank lines skipped
        {" a \n", {" a "}},          // not trimmed
        {"a\r", {"a\r"}},            // CR only dropped before LF
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.want) << c.text;
}

TEST_F(Fixture, LineWrittenInTwoPiecesIsAppliedOnce) {
    auto p = dir.write("-w/s.jsonl", user_line(1));
    ingest(store, p);
    EXPECT_EQ(count(p), 1u);

    std::string line = user_line(2);
    append(p, line.substr(0, 10));
    ingest(store, p);
    EXPECT_EQ(count(p), 1u);
    EXPECT_EQ(store->offset(p), line.size());

    append(p, line.substr(10));
    ingest(store, p);
    ingest(store, p);
    EXPECT_EQ(count(p), 2u);
    EXPECT_EQ(session(p)->title, "p1");
}

// A file that is no longer the one read before is read again from byte 0
// into a fresh session, so the counts describe the file as it now is;
// appending never does that.
TEST_F(Fixture, RewrittenOrReplacedFileIsReadAgainIntoAFreshSession) {
    auto lines = [](int from, int n) {
        std::string text;
        for (int i = from; i < from + n; ++i) text += user_line(i);
        return text;
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        uint64_t want;
    } cases[] = {
        {"truncated and written again shorter",
         [&](const fs::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::trunc) << lines(50, 3);
         },
         3},
        {"truncated and written again longer, other first bytes",
         [&](const fs::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::trunc) << lines(50, 12);
         },
         12},
        {"replaced by rename",
         [&](const fs::path& p) {
             auto tmp = p.parent_path() / "new.tmp";
             std::ofstream(tmp, std::ios::binary) << lines(0, 15);  // same first bytes
             fs::rename(tmp, p);
         },
         15},
        {"appended", [&](const fs::path& p) { append(p, lines(10, 5)); }, 15},
    };
    for (const auto& c : cases) {
        auto p = dir.write("-w/s.jsonl", lines(0, 10));
        Store fresh;
        ingest(fresh, p);
        ASSERT_EQ(fresh.session(p)->msg_count, 10u);
        c.change(p);
        ingest(fresh, p);
        EXPECT_EQ(fresh.session(p)->msg_count, c.want) << c.what;
        EXPECT_EQ(fresh.offset(p), fs::file_size(p)) << c.what;
    }
}

// Nothing in the tree blocks a reader: a FIFO named like a transcript is
// skipped by ingest and the seed. The limit is the test's, not the code's.
TEST_F(Fixture, FifoNeverBlocks) {
    auto fifo = dir.path() / "-w" / "x.jsonl";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto p = dir.write("-w/s.jsonl", user_line(1));
    // On a thread of its own, left behind if it hangs.
    auto result = std::make_shared<std::promise<size_t>>();
    auto done = result->get_future();
    std::thread([result, root = dir.path(), fifo, store = store] {
        Store seeded;
        seed(seeded, root, {}, sys::now_ms());
        ingest(*store, fifo);
        result->set_value(seeded.size());
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a reader is stuck on the FIFO";
    EXPECT_EQ(done.get(), 1u);
    EXPECT_FALSE(store->follows(fifo));
    (void)p;
}

// A deleted transcript must not stay in the village with its last state.
TEST_F(Fixture, RemovedFileTakesItsSessionAlong) {
    auto p = dir.write("-w/s.jsonl", user_line(1));
    ingest(store, p);
    fs::remove(p);
    ingest(store, p);
    EXPECT_FALSE(store->follows(p));
}

TEST_F(Fixture, PathsThatAreNotTranscriptsAreIgnored) {
    fs::path paths[] = {
        dir.write("-w/notes.JSONL", user_line(1)),
        dir.write("-w/notes.json", user_line(1)),
        dir.write("-Users-me--claude-mem-observer-sessions/s.jsonl", user_line(1)),
        dir.write("-Users-me--claude-mem-observer-sessions/deep/s.jsonl", user_line(1)),
        dir.path() / "-w" / "gone.jsonl",
    };
    fs::create_directories(dir.path() / "-w" / "folder.jsonl");
    for (const auto& p : paths) ingest(store, p);
    ingest(store, dir.path() / "-w" / "folder.jsonl");
    EXPECT_TRUE(store->empty());
}

TEST_F(Fixture, BadLineDoesNotHoldBackTheRest) {
    auto p = dir.write("-w/s.jsonl", user_line(1) + "{\"type\":\"user\",\"x\":\"\xff\"}\n" +
                                         "not json\n" + user_line(2));
    ingest(store, p);
    EXPECT_EQ(count(p), 2u);
    EXPECT_EQ(store->offset(p), fs::file_size(p));
}

TEST_F(Fixture, ConcurrentIngestsApplyEachLineOnce) {
    auto p = dir.write("-w/s.jsonl", "");
    constexpr int kLines = 2000;
    std::atomic<bool> done{false};
    auto reader = [&] {
        while (!done) ingest(store, p);
        ingest(store, p);
    };
    std::thread a(reader), b(reader), c(reader);
    for (int i = 0; i < kLines; ++i) append(p, user_line(i));
    done = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(count(p), static_cast<uint64_t>(kLines));
}

// Large reads go in blocks: lines that straddle a block edge, and a line
// longer than a whole block, are each applied once and whole.
TEST_F(Fixture, LinesAcrossReadBlocksAreAppliedOnceAndWhole) {
    const std::string big_prompt(LineReader::kBlockBytes + 1000, 'x');
    std::string text;
    for (int i = 0; text.size() < 3 * LineReader::kBlockBytes; ++i) text += user_line(i);
    text += R"({"type":"user","message":{"content":")" + big_prompt + "\"}}\n";
    text += user_line(-1);
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    auto p = dir.write("p/a.jsonl", text);
    append(p, R"({"type":"user")");  // unfinished: left for later

    ingest(store, p);
    EXPECT_EQ(count(p), lines);
    EXPECT_EQ(store->offset(p), text.size());
    append(p, "}\n");
    ingest(store, p);
    EXPECT_EQ(count(p), lines + 1);
}

TEST(ProjectsRoot, FromHome) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/x", 1);
    EXPECT_EQ(projects_root(), fs::path("/home/x/.claude/projects"));
    ::setenv("HOME", "", 1);
    EXPECT_EQ(projects_root(), std::nullopt);
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tinkerholt

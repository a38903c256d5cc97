#include "sessions/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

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

TEST_F(Fixture, ShrunkFileIsReadAgainFromStart) {
    auto p = dir.write("-w/s.jsonl", user_line(1) + user_line(2));
    ingest(store, p);
    dir.write("-w/s.jsonl", user_line(3));
    ingest(store, p);
    EXPECT_EQ(count(p), 3u);  // re-applied on top of the old record
    EXPECT_EQ(store->offset(p), user_line(3).size());
}

TEST_F(Fixture, RemovedFileKeepsItsSession) {
    auto p = dir.write("-w/s.jsonl", user_line(1));
    ingest(store, p);
    fs::remove(p);
    ingest(store, p);
    EXPECT_EQ(count(p), 1u);
    EXPECT_EQ(store->offset(p), user_line(1).size());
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

#include "sessions/seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "sessions/ingest.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kHourMs = 3'600'000;

std::string user_line(int n, std::string_view cwd = "") {
    std::string extra = cwd.empty() ? "" : R"(,"cwd":")" + std::string(cwd) + "\"";
    return R"({"type":"user")" + extra + R"(,"message":{"content":"p)" + std::to_string(n) +
           "\"}}\n";
}

void append(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

void set_mtime_ms(const fs::path& p, uint64_t ms) {
    auto t = std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
    fs::last_write_time(p, t);
}

uint64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct SeedTest : ::testing::Test {
    TempDir dir;
    fs::path root = dir.path() / "projects";
    StoreHandle store = std::make_shared<Store>();
    uint64_t now = now_ms();

    fs::path write(const std::string& rel, std::string_view text, uint64_t age_ms = 0) {
        auto p = dir.write(fs::path("projects") / rel, text);
        set_mtime_ms(p, now - age_ms);
        return p;
    }
    uint64_t count(const fs::path& p) {
        auto s = store->session(p);
        return s ? s->msg_count : 0;
    }
};

TEST(ProjectDirName, EveryOtherCharacterBecomesOneDash) {
    EXPECT_EQ(project_dir_name("/Users/me/my.app"), "-Users-me-my-app");
    EXPECT_EQ(project_dir_name("/home/ユーザー/x_1"), "-home------x-1");
    EXPECT_EQ(project_dir_name(""), "");
}

TEST_F(SeedTest, CollectFollowsLinksInsideTheTreeSkipsObserverFoldersAndEndsOnLoops) {
    auto a = write("-w-a/s1.jsonl", "");
    auto sub = write("-w-a/s1/subagents/agent-1.jsonl", "");
    write("-w-a/notes.txt", "");
    write("x--claude-mem-observer-sessions/o.jsonl", "");
    dir.write("elsewhere/real/t.jsonl", "");
    // Links out of the tree are not followed: they would read transcripts
    // anywhere on the machine, or walk all of it.
    fs::create_directory_symlink(dir.path() / "elsewhere" / "real", root / "-w-b");
    fs::create_directory_symlink("/", root / "-w-a" / "everything");
    fs::create_directory_symlink(root, root / "-w-a" / "loop");  // back to the top
    // The tree itself reached through a link is still the tree.
    fs::create_directory_symlink(root, dir.path() / "linked-projects");

    for (const fs::path& top : {root, dir.path() / "linked-projects"}) {
        SCOPED_TRACE(top);
        std::vector<fs::path> found;
        collect_jsonl(top, found);
        std::vector<fs::path> want = {top / fs::relative(a, root), top / fs::relative(sub, root)};
        std::sort(found.begin(), found.end());
        std::sort(want.begin(), want.end());
        // The link back to the top is not walked again.
        EXPECT_EQ(found, want);
    }

    std::vector<fs::path> none;
    collect_jsonl(dir.path() / "missing", none);
    EXPECT_TRUE(none.empty());
}

TEST_F(SeedTest, WindowAndForcedNewestOfLiveFolders) {
    auto fresh = write("-w-a/fresh.jsonl", user_line(1), 12 * kHourMs);     // at the limit: in
    auto old = write("-w-a/old.jsonl", user_line(1), 12 * kHourMs + 1000);  // out
    auto live_new = write("-w-b/n.jsonl", user_line(1), 20 * kHourMs);
    auto live_mid = write("-w-b/m.jsonl", user_line(1), 30 * kHourMs);
    auto live_old = write("-w-b/o.jsonl", user_line(1), 40 * kHourMs);
    auto live_sub = write("-w-b/n/subagents/a.jsonl", user_line(1), 10 * kHourMs + 60 * kHourMs);

    Scan live;
    live.cwd_counts["/w/b"] = 2;  // two agents run in /w/b
    seed(store, root, live, now);

    EXPECT_EQ(count(fresh), 1u);
    EXPECT_FALSE(store->follows(old));
    EXPECT_EQ(count(live_new), 1u);
    EXPECT_EQ(count(live_mid), 1u);
    EXPECT_FALSE(store->follows(live_old));
    EXPECT_FALSE(store->follows(live_sub));
}

TEST_F(SeedTest, LargeFileIsReadFromItsTail) {
    // Each filler line is cut so the tail starts inside a multi-byte character.
    std::string filler = "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(1000, 'x') +
                         "\xe3\x81\x82\"}}\n";
    std::string text;
    while (text.size() < 30u * 1024 * 1024) text += filler;
    const size_t size = text.size();
    const size_t tail_start = size - 131072;
    ASSERT_GT(tail_start % filler.size(), 0u);
    auto p = write("-w-a/big.jsonl", text);
    seed(store, root, {}, now);

    const size_t first_lf = text.find('\n', tail_start);
    const uint64_t whole_lines = (size - first_lf - 1) / filler.size();
    EXPECT_EQ(count(p), whole_lines);
    EXPECT_EQ(store->offset(p), size);
}

// A last record longer than the tail (a pasted screenshot, a big tool
// result) leaves no whole line in it: the seed reads further back until it
// holds one, so the session starts with its state, title and count.
TEST_F(SeedTest, LargeFileWhoseLastRecordIsLongerThanTheTail) {
    const std::string filler =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"p":")" +
        std::string(900, 'y') + "\"}}]}}\n";
    const std::string prompt = R"({"type":"user","message":{"content":"Describe the screenshot"}})"
                               "\n";
    const std::string answer =
        R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
        std::string(200'000, 'z') + "\"}]}}";
    struct Case {
        const char* why;
        std::string end;
    } cases[] = {
        {"ends with a line feed", answer + "\n"},
        {"its line feed not written yet", answer},
    };
    std::string text;
    while (text.size() < 30u * 1024 * 1024) text += filler;
    text += prompt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Store fresh;
        auto p = write("-w-a/big.jsonl", text + c.end);
        seed(fresh, root, {}, now, 1);
        auto s = fresh.session(p);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->last_kind, "assistant_text");
        EXPECT_EQ(s->title, "Describe the screenshot");
        EXPECT_GE(s->msg_count, 2u);
        // Read back no further than needed: one doubling of the tail.
        EXPECT_LE(s->msg_count, 2u + 2 * 131072 / filler.size());
        EXPECT_EQ(fresh.offset(p), text.size() + c.end.size());
    }
}

// A long session's first prompt lies far before the tail; its title is
// still the one the whole file gives.
TEST_F(SeedTest, LargeFileIsTitledByItsFirstPrompt) {
    const std::string opening =
        R"({"type":"user","isMeta":true,"message":{"content":"Caveat: local commands below"}})"
        "\n"
        R"({"type":"user","message":{"content":"<local-command-stdout>Set model</local-command-stdout>"}})"
        "\n"
        R"({"type":"user","message":{"content":"Port the parser"}})"
        "\n";
    const std::string filler =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"p":")" +
        std::string(900, 'y') + "\"}}]}}\n";
    const std::string later = R"({"type":"user","message":{"content":"And the tests"}})"
                              "\n";
    const std::string named = R"({"type":"ai-title","aiTitle":"Parser port"})"
                              "\n";
    std::string body;
    while (body.size() < 21u * 1024 * 1024) body += filler;
    struct Case {
        const char* why;
        std::string text;
        std::string want;
    } cases[] = {
        {"the first prompt, past what Claude Code wrote", opening + body, "Port the parser"},
        {"a prompt in the tail does not replace it", opening + body + later, "Port the parser"},
        {"a generated title in the tail does", opening + body + named + later, "Parser port"},
        {"no prompt at the start: the tail's", body + later, "And the tests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Store fresh;
        auto p = write("-w-a/big.jsonl", c.text);
        seed(fresh, root, {}, now, 1);
        auto s = fresh.session(p);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->title, c.want);
        EXPECT_LT(s->msg_count, 200u);  // the rest is still read from the tail only
    }
}

TEST_F(SeedTest, FileOfManyReadBlocksEndingWithoutLineFeed) {
    std::string text;
    int lines = 0;
    while (text.size() < 4 * LineReader::kBlockBytes + 100) text += user_line(lines++);
    text.pop_back();  // the last record is whole but has no LF yet
    auto p = write("-w-a/s.jsonl", text);
    seed(store, root, {}, now);
    EXPECT_EQ(count(p), static_cast<uint64_t>(lines));
    EXPECT_EQ(store->offset(p), text.size());
}

TEST_F(SeedTest, LastLineWithoutLineFeed) {
    std::string done = user_line(2);
    done.pop_back();
    auto complete = write("-w-a/complete.jsonl", user_line(1) + done);
    std::string cut = user_line(2).substr(0, 12);
    auto partial = write("-w-a/partial.jsonl", user_line(1) + cut);
    seed(store, root, {}, now);

    // A finished record is applied now and not again when its LF arrives.
    EXPECT_EQ(count(complete), 2u);
    append(complete, "\n");
    append(complete, user_line(3));
    ingest(store, complete);
    EXPECT_EQ(count(complete), 3u);

    // A cut one waits for ingest, which applies it whole, once.
    EXPECT_EQ(count(partial), 1u);
    EXPECT_EQ(store->offset(partial), user_line(1).size());
    append(partial, user_line(2).substr(12));
    ingest(store, partial);
    EXPECT_EQ(count(partial), 2u);
}

TEST_F(SeedTest, FileGrowingDuringTheSeedIsAppliedExactlyOnce) {
    // A writer appends records in two pieces each while the seed reads; the
    // seed and the ingests after it must together apply every record once.
    for (int round = 0; round < 5; ++round) {
        auto store_round = std::make_shared<Store>();
        auto p = write("-w-g/grow" + std::to_string(round) + ".jsonl", user_line(0));
        constexpr int kLines = 3000;
        std::thread writer([&] {
            for (int i = 1; i < kLines; ++i) {
                std::string line = user_line(i);
                append(p, line.substr(0, 7));
                append(p, line.substr(7));
            }
        });
        seed(store_round, root, {}, now);
        writer.join();
        ingest(store_round, p);
        EXPECT_EQ(store_round->session(p)->msg_count, static_cast<uint64_t>(kLines)) << round;
        fs::remove(p);
    }
}

// Every file of a generated tree, read by several workers at once, ends
// as the single-threaded seed leaves it; with writers appending to many
// files meanwhile, the seed and the ingests after it apply each record once.
TEST_F(SeedTest, ParallelSeedMatchesTheSingleThreadedOne) {
    std::vector<fs::path> files;
    for (int f = 0; f < 40; ++f) {
        std::string text;
        for (int i = 0; i < (f * 37) % 400 + 1; ++i)
            text += user_line(i, "/w/p" + std::to_string(f % 7));
        if (f % 5 == 0) text.pop_back();  // some end without LF
        files.push_back(
            write("-w-p" + std::to_string(f % 7) + "/s" + std::to_string(f) + ".jsonl", text));
    }
    auto dump = [&](const Store& st) {
        std::map<std::string, std::pair<Session, uint64_t>> all;
        st.for_each([&](const fs::path& p, const Session& s) {
            all[p.string()].first = s;
            all[p.string()].first.last_ms = 0;  // these records have no time: the clock's
        });
        for (auto& [p, entry] : all) entry.second = st.offset(p).value_or(-1);
        return all;
    };
    Store one, many;
    seed(one, root, {}, now, 1);
    seed(many, root, {}, now, 4);
    EXPECT_EQ(one.size(), files.size());
    EXPECT_TRUE(dump(one) == dump(many));

    Store growing;
    constexpr int kLines = 500;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                std::string line = user_line(i);
                append(files[w + 1], line.substr(0, 7));  // ones ending with LF
                append(files[w + 1], line.substr(7));
            }
        });
    }
    seed(growing, root, {}, now, 4);
    writers.clear();  // joins
    for (int w = 0; w < 4; ++w) {
        ingest(growing, files[w + 1]);
        const uint64_t before = one.session(files[w + 1])->msg_count;
        EXPECT_EQ(growing.session(files[w + 1])->msg_count, before + kLines) << w;
    }
}

TEST_F(SeedTest, RescanReadsFollowedAndRecentFilesOnly) {
    auto followed = write("-a/followed.jsonl", user_line(1), 20 * kHourMs);
    ingest(store, followed);
    append(followed, user_line(2));
    set_mtime_ms(followed, now - 20 * kHourMs);
    auto recent = write("-a/recent.jsonl", user_line(1), 11 * kHourMs);
    auto old = write("-b/old.jsonl", user_line(1), 13 * kHourMs);

    auto removed = write("-a/removed.jsonl", user_line(1));
    ingest(store, removed);
    fs::remove(removed);

    rescan(*store, root, now);
    EXPECT_EQ(count(followed), 2u);  // new lines of a known file, however old
    EXPECT_EQ(count(recent), 1u);
    EXPECT_FALSE(store->follows(old));      // not replayed from byte 0
    EXPECT_FALSE(store->follows(removed));  // gone, so out of the fleet
}

TEST_F(SeedTest, ReseedFillsMissingFolderOfNewestMainSessions) {
    auto newest = write("-w-my-app/new.jsonl", user_line(1), 0);
    auto older = write("-w-my-app/old.jsonl", user_line(1), 5000);
    auto with_cwd = write("-w-my-app/own.jsonl", user_line(1, "/elsewhere/x"), 10000);
    auto sub = write("-w-my-app/new/subagents/a.jsonl", user_line(1), 0);

    Scan live;
    live.cwd_counts["/w/my.app"] = 1;
    reseed_live_dirs(*store, live, root);
    EXPECT_EQ(store->size(), 1u);
    EXPECT_EQ(store->session(newest)->cwd, "/w/my.app");
    EXPECT_EQ(store->session(newest)->project, "my.app");

    live.cwd_counts["/w/my.app"] = 5;
    reseed_live_dirs(*store, live, root);
    EXPECT_EQ(store->session(older)->cwd, "/w/my.app");
    EXPECT_EQ(store->session(with_cwd)->cwd, "/elsewhere/x");  // a record's own folder stays
    EXPECT_FALSE(store->follows(sub));                         // top level only

    // A subagent session found there keeps its empty folder.
    auto sub_like = write("-w-my-app/side.jsonl",
                          R"({"type":"user","isSidechain":true})"
                          "\n",
                          0);
    reseed_live_dirs(*store, live, root);
    EXPECT_EQ(store->session(sub_like)->cwd, "");
    EXPECT_EQ(count(newest), 1u);  // ingested again, nothing new applied
}

// A project folder that is a link to a sibling: its sessions are followed
// once, under the sibling's path, by the seed and by the live refresh. One
// that leads out of the transcripts folder is read by neither.
TEST_F(SeedTest, ProjectFolderLinkedToASiblingGivesOneSession) {
    auto real = write("-w-b/s.jsonl", user_line(1), 0);
    fs::create_directory_symlink("-w-b", root / "-w-a");
    dir.write("elsewhere/x.jsonl", user_line(1));
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "-w-c");
    Scan live;
    live.cwd_counts["/w/a"] = 1;
    live.cwd_counts["/w/c"] = 1;
    seed(*store, root, live, now_ms());
    reseed_live_dirs(*store, live, root);
    EXPECT_EQ(store->size(), 1u);
    EXPECT_TRUE(store->follows(real));
}

}  // namespace
}  // namespace tinkerholt

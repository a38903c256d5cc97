#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/fake_process.h"
#include "support/temp_dir.h"
#include "sys/process_table.h"

namespace tinkerholt::sys {
namespace {

using test::FakeProcess;
using test::PathPrepend;
using test::TempDir;
namespace fs = std::filesystem;

// Fake tools record their arguments and environment, then print a canned
// listing.
struct ToolListerTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<PathPrepend> path;

    void SetUp() override { path = std::make_unique<PathPrepend>((dir.path() / "bin").string()); }

    void fake_tool(const std::string& name, const std::string& output, int status = 0) {
        dir.write("out/" + name, output);
        dir.write("bin/" + name,
                  "#!/bin/sh\n"
                  "echo \"$@\" > \"" +
                      (dir.path() / "args").string() + "-" + name +
                      "\"\n"
                      "echo \"$LC_ALL $LANG\" >> \"" +
                      (dir.path() / "args").string() + "-" + name +
                      "\"\n"
                      "cat \"" +
                      (dir.path() / "out" / name).string() +
                      "\"\n"
                      "exit " +
                      std::to_string(status) + "\n",
                  true);
    }
    std::string calls(const std::string& name) {
        std::ifstream in(dir.path().string() + "/args-" + name);
        std::string all, line;
        while (std::getline(in, line)) all += line + "\n";
        return all;
    }
};

TEST_F(ToolListerTest, ParsesPsLines) {
    fake_tool("ps",
              "  101 /usr/local/bin/claude --session-id abc\n"
              "99999999999 claude\r\n"    // pid beyond 32 bits
              "\xff 7 x\n"                // no leading digits
              "202\t  node   /x/claude",  // last line without LF
              1);
    auto lister = make_tool_process_lister();
    auto list = lister->list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].pid, 101u);
    EXPECT_EQ((*list)[0].command, "/usr/local/bin/claude --session-id abc");
    EXPECT_EQ((*list)[1].pid, std::nullopt);
    EXPECT_EQ((*list)[1].command, "claude");
    EXPECT_EQ((*list)[2].pid, std::nullopt);
    EXPECT_EQ((*list)[2].command, "\xef\xbf\xbd 7 x");  // decoded lossily
    EXPECT_EQ((*list)[3].pid, 202u);
    EXPECT_EQ((*list)[3].command, "node   /x/claude");
    EXPECT_EQ(calls("ps"), "-Aww -o pid=,command=\nen_US.UTF-8 en_US.UTF-8\n");
}

TEST_F(ToolListerTest, ParsesLsofFields) {
    fake_tool("lsof",
              "p10\nfcwd\nn/w/a\n"
              "pbad\nn/ignored\n"  // a bad "p" voids the lines after it
              "\n"
              "p11\nn/w/b\nn/w/b2\n"  // every "n" of a process counts
              "p12\nn",
              1);
    auto lister = make_tool_process_lister();
    auto cwds = lister->cwds({10, 11, 12}, "claude");
    ASSERT_TRUE(cwds);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto& c : *cwds) got.emplace_back(c.pid, c.path);
    std::vector<std::pair<uint32_t, std::string>> want = {
        {10, "/w/a"}, {11, "/w/b"}, {11, "/w/b2"}, {12, ""}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(calls("lsof"), "-c claude -a -d cwd -Fpn\nen_US.UTF-8 en_US.UTF-8\n");
}

TEST_F(ToolListerTest, MissingToolsGiveNothing) {
    // Only our empty bin folder and nothing else on PATH.
    fs::create_directories(dir.path() / "bin");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", (dir.path() / "bin").c_str(), 1);
    auto lister = make_tool_process_lister();
    EXPECT_EQ(lister->list(), std::nullopt);
    EXPECT_EQ(lister->cwds({1}, "claude"), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(ProcLister, SeesARealAgentProcess) {
    TempDir dir;
    auto work = dir.path() / "work dir";
    fs::create_directories(work);
    FakeProcess agent(test::fake_claude_path(),
                      {"claude", "--resume", "--session-id", "0a1b-2c", "--verbose"},
                      {"TMUX=/tmp/x,1,0", "PWD=" + work.string()}, work);
    ASSERT_TRUE(agent.running());
    const auto pid = static_cast<uint32_t>(agent.pid());

    auto lister = make_proc_process_lister();
    auto list = lister->list();
    ASSERT_TRUE(list);
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const ProcessEntry& e) { return e.pid == pid; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->command, "claude --resume --session-id 0a1b-2c --verbose");

    // Our own process is not named claude, so it has no folder to report.
    auto cwds = lister->cwds({pid, static_cast<uint32_t>(::getpid())}, "claude");
    ASSERT_TRUE(cwds);
    ASSERT_EQ(cwds->size(), 1u);
    EXPECT_EQ((*cwds)[0].pid, pid);
    EXPECT_EQ((*cwds)[0].path, fs::canonical(work).string());
}

TEST(ProcLister, ReadsAnInjectedRoot) {
    TempDir dir;
    dir.write("42/cmdline", std::string("claude\0--session-id\0x\0", 22));
    dir.write("42/comm", "claude\n");
    fs::create_directory_symlink("/tmp", dir.path() / "42" / "cwd");
    dir.write("43/cmdline", "");           // a kernel thread
    dir.write("self/cmdline", "ignored");  // not a process id
    auto lister = make_proc_process_lister(dir.path().string());
    auto list = lister->list();
    ASSERT_TRUE(list);
    std::sort(list->begin(), list->end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].command, "claude --session-id x");
    EXPECT_EQ((*list)[1].command, "");
    auto cwds = lister->cwds({42, 43}, "claude");
    ASSERT_TRUE(cwds);
    ASSERT_EQ(cwds->size(), 1u);
    EXPECT_EQ((*cwds)[0].path, "/tmp");
    EXPECT_EQ(lister->cwds({42}, "codex"), std::vector<ProcessCwd>{});  // another command name
    // The files it holds open, by the end of their path.
    dir.write("tmp/r/rollout-1.jsonl", "");
    fs::create_directories(dir.path() / "42" / "fd");
    fs::create_symlink(dir.path() / "tmp/r/rollout-1.jsonl", dir.path() / "42" / "fd" / "7");
    fs::create_symlink("/dev/null", dir.path() / "42" / "fd" / "0");
    auto files = lister->open_files({42, 43}, "claude", ".jsonl");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].pid, 42u);
    EXPECT_EQ((*files)[0].path, (dir.path() / "tmp/r/rollout-1.jsonl").string());
    EXPECT_FALSE(make_proc_process_lister((dir.path() / "none").string())->list());
}

}  // namespace
}  // namespace tinkerholt::sys

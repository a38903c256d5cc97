#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "sys/process.h"

namespace tinkerholt::sys {
namespace {

TEST(ProcessTimeLimit, EndsHungChildrenAndKeepsFinishedOnes) {
    struct Case {
        const char* fault;
        std::string script;
        bool timed_out;
        int exit_code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a child that ends in time keeps its status and output", "printf hi; exit 3", false, 3,
         "hi"},
        {"a hung child is ended", "exec sleep 30", true, -1, ""},
        {"a grandchild holding the output open does not hold the run", "printf a; sleep 30 & wait",
         true, -1, "a"},
        {"a child that closed its outputs but still runs is ended",
         "exec >/dev/null 2>&1; sleep 30", true, -1, ""},
        // Its reply is complete when it exits, whoever still holds the pipe.
        {"a child that exits while its own child keeps the output open has replied",
         "printf a; sleep 30 & exit 0", false, 0, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A short limit only where it must run out: a busy machine may take
        // longer than that just to start a shell.
        const auto limit = c.timed_out ? std::chrono::milliseconds(300) : std::chrono::seconds(30);
        RunResult r = run_process({"sh", {"-c", c.script}, {}, {}, limit});
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.success(), !c.timed_out && c.exit_code == 0);
        EXPECT_EQ(r.exited, !c.timed_out);
        if (!c.timed_out) {
            EXPECT_EQ(r.exit_code, c.exit_code);
        }
        EXPECT_EQ(r.out, c.out);
    }
}

// No tool can make the app hold all it prints: past the cap it is stopped,
// with or without a time limit.
TEST(ProcessOutputCap, AToolThatFloodsIsStopped) {
    for (auto limit : {std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)),
                       std::optional<std::chrono::milliseconds>()}) {
        SCOPED_TRACE(limit ? "with a time limit" : "without");
        RunResult r = run_process(
            {"sh", {"-c", "head -c 100000000 /dev/zero; echo done >&2"}, {}, {}, limit});
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.exited) << "stopped, not ended on its own";
        EXPECT_LE(r.out.size() + r.err.size(), 8u << 20);
        EXPECT_FALSE(r.timed_out);
    }
}

// Running, or gone but for its exit status (a zombie only its reaper holds).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Quitting while a tool hangs (a click on an agent whose terminal does not
// answer): the tool goes with the program instead of running on.
TEST(ProcessTimeLimit, AHungToolEndsWithTheProgram) {
    test::TempDir dir;
    const std::string pidfile = (dir.path() / "pid").string();
    std::fflush(nullptr);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        std::thread([&] {
            run_process({"sh",
                         {"-c", "echo $$ > " + pidfile + ".tmp && mv " + pidfile + ".tmp " +
                                    pidfile + " && exec sleep 30"},
                         {},
                         {},
                         std::chrono::seconds(30)});
        }).detach();
        for (int i = 0; i < 1000 && ::access(pidfile.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
        std::exit(0);  // Quit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    pid_t tool = 0;
    ASSERT_TRUE(std::ifstream(pidfile) >> tool) << "the tool never started";
    for (int i = 0; i < 500 && alive(tool); ++i) ::usleep(10'000);
    EXPECT_FALSE(alive(tool)) << "the hung tool outlived the program";
    if (alive(tool)) ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace tinkerholt::sys

// The one small-file reader: whole files up to a cap, never stuck on a FIFO,
// and /proc files, which report no size, read past their first page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"
#include "sys/fd.h"

namespace tinkerholt::sys {
namespace {

using test::TempDir;

TEST(ReadSmallFile, ReadsWholeFilesUpToTheLimitAndTellsWhetherItOpened) {
    TempDir dir;
    dir.write("ten", "0123456789");
    dir.write("empty", "");
    ::mkfifo((dir.path() / "fifo").c_str(), 0600);  // no writer: a plain open would wait
    std::filesystem::create_directory(dir.path() / "folder");
    struct Case {
        const char* name;
        size_t limit;
        bool ok, opened;
        std::string text;
    } cases[] = {
        {"ten", 10, true, true, "0123456789"},  // exactly the limit
        {"ten", 9, false, true, ""},            // one byte over
        {"empty", 0, true, true, ""},          {"missing", 100, false, false, ""},
        {"fifo", 100, false, true, ""},        {"folder", 100, false, true, ""},
    };
    UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (const auto& c : cases) {
        std::string out = "left over";
        SmallFileRead how;
        how.limit = c.limit;
        EXPECT_EQ(read_small_file(at.get(), c.name, out, how), c.ok) << c.name;
        EXPECT_EQ(how.opened, c.opened) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.text) << c.name;
        }
        EXPECT_EQ(read_small_file(dir.path() / c.name, c.limit).has_value(), c.ok) << c.name;
    }
    auto ten = read_small_file(dir.path() / "ten", 10);
    EXPECT_EQ(ten.value_or(""), "0123456789");
    SmallFileRead fixed;
    fixed.fixed_size = true;
    std::string out;
    EXPECT_TRUE(read_small_file(at.get(), "ten", out, fixed));
    EXPECT_EQ(out, "0123456789");
    EXPECT_TRUE(S_ISREG(fixed.mode));
}

TEST(ReadSmallFile, ProcFileLongerThanAPageIsReadWhole) {
    // A shell whose $0 is 10000 characters long: its /proc command line
    // reports size 0 and takes several reads.
    const std::string long_arg(10000, 'x');
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A group of its own, so its sleep goes with it and does not hold
        // the test's output open for half a minute.
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", "sleep 30; exit 0", long_arg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string want = std::string("sh\0-c\0sleep 30; exit 0\0", 23) + long_arg + '\0';
    const auto path = "/proc/" + std::to_string(pid) + "/cmdline";
    std::optional<std::string> got;
    // Until the child has replaced itself with the shell.
    for (int i = 0; i < 500 && got != want; ++i) {
        got = read_small_file(path, kAnySize);
        if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), want.size());
    EXPECT_EQ(*got, want);
    // The same file under a limit it exceeds is refused, not cut.
    EXPECT_FALSE(read_small_file("/proc/self/cmdline", 1).has_value());
}

}  // namespace
}  // namespace tinkerholt::sys

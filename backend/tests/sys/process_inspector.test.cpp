#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "focus/fake_tools.h"
#include "support/temp_dir.h"
#include "sys/process_table.h"
#include "sys/text.h"
#include "sys/words.h"

namespace tinkerholt::sys {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using test::FakeTools;
using test::PathPrepend;
using test::TempDir;

TEST(EnvWords, OnlyUpperCaseNamesBeforeTheFirstEqualsArePairs) {
    struct Case {
        const char* fault;
        std::string text;
        Pairs pairs;
    };
    const std::vector<Case> cases = {
        {"command words and pairs share one run of words",
         "/usr/bin/claude --session-id S TERM_PROGRAM=iTerm.app TMUX=/t,1,0\n",
         {{"TERM_PROGRAM", "iTerm.app"}, {"TMUX", "/t,1,0"}}},
        {"a lower-case letter in the name is not a pair",
         "Path=/x lower=1 A_1=ok",
         {{"A_1", "ok"}}},
        {"a word beginning with '=' is not a pair", "=x ==y", {}},
        {"the value keeps further '=' signs and may be empty",
         "A=b=c E=",
         {{"A", "b=c"}, {"E", ""}}},
        {"a value with white space keeps only its first word",
         "PWD=/a b\tc OLDPWD=/d",
         {{"PWD", "/a"}, {"OLDPWD", "/d"}}},
        {"flags shaped like pairs are not pairs", "--mode=X -A=1", {}},
        {"order and repeats are kept", "A=1 B=2 A=3", {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
        {"Unicode white space also separates words", "A=1\u3000B=2", {{"A", "1"}, {"B", "2"}}},
        {"empty output gives no pairs", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(parse_env_words(c.text), c.pairs);
    }
}

TEST(ToolProcessInspector, RunsPsWithTheListingLocale) {
    FakeTools tools;
    tools.install("ps");
    PathPrepend path(tools.bin().string());
    tools.answer("ps", "eww", "claude --x PWD=/p TMUX=\xff,1\n");
    tools.answer("ps", "-o", " ttys003 \n");
    auto inspector = make_tool_process_inspector();

    EXPECT_EQ(inspector->environment(4294967295u),
              (Pairs{{"PWD", "/p"}, {"TMUX", "\xEF\xBF\xBD,1"}}));
    EXPECT_EQ(inspector->terminal(7), " ttys003 \n");
    auto calls = tools.calls("ps");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"eww", "-o", "command=", "-p", "4294967295"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-o", "tty=", "-p", "7"}));
    EXPECT_EQ(tools.locale_of("ps"), "en_US.UTF-8|en_US.UTF-8\036en_US.UTF-8|en_US.UTF-8\036");
}

TEST(ToolProcessInspector, MissingPsReadsNothing) {
    TempDir empty;
    PathPrepend path(empty.path().string());
    ::setenv("PATH", empty.path().c_str(), 1);
    auto inspector = make_tool_process_inspector();
    EXPECT_EQ(inspector->environment(1), std::nullopt);
    EXPECT_EQ(inspector->terminal(1), std::nullopt);
}

// A /proc tree written by the test.
class ProcFixture : public ::testing::Test {
protected:
    void stat_with_tty(uint32_t pid, const std::string& tty_nr) {
        // The command name holds spaces and ')' to catch a naive split.
        root.write(std::to_string(pid) + "/stat",
                   std::to_string(pid) + " (a) b (c) S 1 2 3 " + tty_nr + " 5 6 7\n");
    }
    TempDir root;
};

TEST_F(ProcFixture, EnvironmentIsTheExactNulSeparatedPairs) {
    const char environ[] = "PWD=/a b c\0TMUX=/t,1,0\0lower=kept\0=bad\0noeq\0A=b=c\0LAST=\xff";
    root.write("5/environ", std::string(environ, sizeof environ - 1));
    auto inspector = make_proc_process_inspector(root.path().string());
    EXPECT_EQ(inspector->environment(5), (Pairs{{"PWD", "/a b c"},
                                                {"TMUX", "/t,1,0"},
                                                {"lower", "kept"},
                                                {"A", "b=c"},
                                                {"LAST", "\xEF\xBF\xBD"}}));
    root.write("6/environ", "");
    EXPECT_EQ(inspector->environment(6), Pairs{});
    EXPECT_EQ(inspector->environment(7), std::nullopt);  // no such process
}

TEST_F(ProcFixture, TerminalNamesFromTtyNr) {
    struct Case {
        std::string tty_nr;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"0", "?"},              // no controlling terminal
        {"34816", "pts/0"},      // major 136, minor 0
        {"34819", "pts/3"},      //
        {"1083436", "pts/300"},  // minor above 255 uses the high minor bits
        {"35072", "pts/256"},    // second pty major (137)
        {"1025", "tty1"},        // virtual console
        {"1088", "ttyS0"},       // serial line
        {"1280", "tty"},         // major 5, minor 0
        {"2049", "?"},           // a kind of device it does not name
        {"junk", std::nullopt},  // unreadable field
    };
    auto inspector = make_proc_process_inspector(root.path().string());
    uint32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tty_nr);
        stat_with_tty(pid, c.tty_nr);
        EXPECT_EQ(inspector->terminal(pid), c.name);
        ++pid;
    }
    EXPECT_EQ(inspector->terminal(9999), std::nullopt);
}

// A real child with a chosen environment, killed and reaped at the end.
class Sleeper {
public:
    explicit Sleeper(std::vector<std::string> env) : m_env(std::move(env)) {
        std::vector<char*> envp;
        for (auto& e : m_env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char arg0[] = "sleep", arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        if (posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, envp.data()) != 0) m_pid = 0;
        // The spawn returns before the kernel has laid out the new image's
        // environment; wait until /proc shows it.
        const std::string environ = "/proc/" + std::to_string(m_pid) + "/environ";
        for (int i = 0; m_pid > 0 && i < 200; ++i) {
            std::ifstream in(environ, std::ios::binary);
            if (in.peek() != std::ifstream::traits_type::eof()) break;
            ::usleep(10000);
        }
    }
    ~Sleeper() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    uint32_t pid() const { return static_cast<uint32_t>(m_pid); }

private:
    std::vector<std::string> m_env;
    pid_t m_pid = 0;
};

TEST(ProcessInspectorSources, ProcKeepsValuesWholeWherePsSplitsThem) {
    Sleeper child({"SPACED=a b c", "TMUX=/tmp/s,1,0", "PWD=/work/my project"});
    ASSERT_GT(child.pid(), 0u);
    auto proc = make_proc_process_inspector();
    auto tools = make_tool_process_inspector();

    EXPECT_EQ(proc->environment(child.pid()),
              (Pairs{{"SPACED", "a b c"}, {"TMUX", "/tmp/s,1,0"}, {"PWD", "/work/my project"}}));
    // The listing mixes the command line in and cuts values at white space.
    EXPECT_EQ(tools->environment(child.pid()),
              (Pairs{{"SPACED", "a"}, {"TMUX", "/tmp/s,1,0"}, {"PWD", "/work/my"}}));

    // Both name the controlling terminal alike ("?" when there is none).
    auto by_proc = proc->terminal(child.pid());
    auto by_ps = tools->terminal(child.pid());
    ASSERT_TRUE(by_proc && by_ps);
    EXPECT_EQ(*by_proc, std::string(trim(*by_ps)));
}

}  // namespace
}  // namespace tinkerholt::sys

// Terminal focus over the macOS tool sources (ps, lsof), with every tool a
// fake on PATH, so the real parsing and child-process code runs.
#include <gtest/gtest.h>

#include "focus/fake_tools.h"
#include "focus/focus.h"
#include "focus/scripts.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

using Args = std::vector<std::string>;
using test::FakeTools;
using test::PathPrepend;

class FocusOverTools : public ::testing::Test {
protected:
    FocusOverTools() : m_path(tools.bin().string()) {
        for (const char* t : {"ps", "lsof", "osascript", "tmux", "open"}) tools.install(t);
        // The fake answers are keyed by ps's first argument: "-Aww" for the process listing, "eww"
        // for one process's environment, "-o" for its terminal. Pid 11 holds the needle for S-1.
        // Pid 13 holds it too, but its program is python3, so it is not an agent.
        tools.answer("ps", "-Aww",
                     "    1 /sbin/init\n"
                     "   10 /usr/local/bin/claude\n"
                     "   11 claude --resume --session-id S-1 --verbose\n"
                     "   12 claude\n"
                     "   13 /usr/bin/python3 /opt/claude --session-id S-1\n");
        // The command line is followed by NAME=value words. TERM_PROGRAM=iTerm.app among them
        // leads to the iTerm2 script.
        tools.answer("ps", "eww", "claude --verbose TERM_PROGRAM=iTerm.app HOME=/Users/me\n");
        tools.answer("ps", "-o", "ttys005\n");
        tools.answer("osascript", "", "OK\n");
    }

    // Builds the real tool-backed lister and inspector on each call, so every call re-runs ps and
    // lsof.
    FocusResult focus(std::string_view id, std::string_view cwd) {
        auto lister = sys::make_tool_process_lister();
        auto inspector = sys::make_tool_process_inspector();
        return focus_session(*lister, *inspector, id, cwd);
    }

    FakeTools tools;

private:
    PathPrepend m_path;
};

TEST_F(FocusOverTools, NeedleWinsAndTheFolderListingIsNotRun) {
    // This listing would make /p ambiguous, so the success below shows the needle chose pid 11
    // without consulting it.
    tools.answer("lsof", "", "p10\nn/p\np12\nn/p\n");
    FocusResult r = focus("S-1", "/p");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "Switched to iTerm2");
    EXPECT_TRUE(tools.calls("lsof").empty());
    auto ps = tools.calls("ps");
    // The order is the listing, then the environment of 11, then its terminal.
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0], (Args{"-Aww", "-o", "pid=,command="}));
    EXPECT_EQ(ps[1], (Args{"eww", "-o", "command=", "-p", "11"}));
    EXPECT_EQ(ps[2], (Args{"-o", "tty=", "-p", "11"}));
    EXPECT_EQ(tools.calls("osascript"), (std::vector<Args>{{"-", "/dev/ttys005"}}));
    EXPECT_EQ(tools.stdin_of("osascript"), kItermScript);
}

TEST_F(FocusOverTools, FolderFallbackCountsOnlyAgentsInThatFolder) {
    struct Case {
        const char* fault;
        std::string lsof;
        std::string answer;
        std::string inspected;  // pid whose environment is read, "" for none
    };
    // The lsof output pairs a "p" line naming a pid with the "n" lines after it; the "f" lines are
    // ignored. Example: "p10 n/p p12 n/q" puts only 10 in /p, so 10 is inspected. An "n" line
    // before any pid, or after an unparsable one, belongs to no process.
    const std::vector<Case> cases = {
        {"two agents in the folder", "p10\nfcwd\nn/p\np12\nfcwd\nn/p\n",
         "2 claude processes are running in the same folder, so the tab couldn't be identified "
         "(works when only one runs per folder)",
         ""},
        {"exactly one agent in the folder", "p10\nn/p\np12\nn/q\n", "Switched to iTerm2", "10"},
        {"a folder line before any process line does not count", "n/p\np12\nn/q\n",
         "Couldn't find the matching claude process (already exited?)", ""},
        {"a folder line after an unparsable process id does not count", "p12\nn/q\npbogus\nn/p\n",
         "Couldn't find the matching claude process (already exited?)", ""},
        {"a process that is not a listed agent does not count", "p99\nn/p\np10\nn/p\n",
         "Switched to iTerm2", "10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        FakeTools fresh;
        for (const char* t : {"ps", "lsof", "osascript"}) fresh.install(t);
        PathPrepend path(fresh.bin().string());
        fresh.answer("ps", "-Aww",
                     "   10 /usr/local/bin/claude\n   11 claude --session-id S-1\n"
                     "   12 claude\n");
        fresh.answer("ps", "eww", "claude TERM_PROGRAM=iTerm.app\n");
        fresh.answer("ps", "-o", "ttys005\n");
        fresh.answer("osascript", "", "OK");
        fresh.answer("lsof", "", c.lsof);

        auto lister = sys::make_tool_process_lister();
        auto inspector = sys::make_tool_process_inspector();
        // "OTHER" matches no needle, so every row reaches the folder listing.
        FocusResult r = focus_session(*lister, *inspector, "OTHER", "/p");
        EXPECT_EQ(r.text, c.answer);
        auto lsof = fresh.calls("lsof");
        ASSERT_EQ(lsof.size(), 1u);
        EXPECT_EQ(lsof[0], (Args{"-c", "claude", "-a", "-d", "cwd", "-Fpn"}));
        auto ps = fresh.calls("ps");
        // With no pid inspected, ps ran only for the listing.
        if (c.inspected.empty()) {
            EXPECT_EQ(ps.size(), 1u);
        } else {
            ASSERT_GE(ps.size(), 2u);
            EXPECT_EQ(ps[1].back(), c.inspected);
        }
    }
}

TEST_F(FocusOverTools, EmptyFolderSkipsTheFolderListing) {
    FocusResult r = focus("OTHER", "");
    EXPECT_EQ(r.text, "Couldn't find the matching claude process (already exited?)");
    // An empty folder must not start lsof at all.
    EXPECT_TRUE(tools.calls("lsof").empty());
}

TEST_F(FocusOverTools, MissingPsMeansNoProcess) {
    test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    EXPECT_EQ(focus("S-1", "/p").text,
              "Couldn't find the matching claude process (already exited?)");
}

}  // namespace
}  // namespace tinkerholt

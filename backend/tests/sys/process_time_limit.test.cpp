#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A short limit only where it must run out: a busy machine may take
        // longer than that just to start a shell.
        const auto limit = c.timed_out ? std::chrono::milliseconds(300) : std::chrono::seconds(30);
        RunResult r = run_process({"sh", {"-c", c.script}, {}, {}, limit});
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.timed_out, c.timed_out);
        EXPECT_EQ(r.success(), false);
        EXPECT_EQ(r.exited, !c.timed_out);
        if (!c.timed_out) {
            EXPECT_EQ(r.exit_code, c.exit_code);
        }
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
}  // namespace tinkerholt::sys

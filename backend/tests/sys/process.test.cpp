#include "sys/process.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using tinkerholt::sys::run_process;
using tinkerholt::test::PathPrepend;
using tinkerholt::test::TempDir;

TEST(RunProcess, CollectsOutputsAndExitStatus) {
    auto r = run_process({"sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, {}});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.success());
}

TEST(RunProcess, MissingProgramReportsOsErrorText) {
    auto r = run_process({"th-no-such-program", {}, {}, {}});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.start_error, "No such file or directory");
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
    // Each argument arrives whole, quotes, semicolons and newlines included.
    const std::string tricky = "a'b\"c; rm -rf / $(x)\nnext";
    auto r = run_process({"printf", {"%s|", tricky, "second"}, {}, {}});
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.out, tricky + "|second|");
}

TEST(RunProcess, AddedEnvironmentOverridesInherited) {
    ::setenv("TH_TEST_VAR", "inherited", 1);
    auto r = run_process({"sh",
                          {"-c", "printf '%s %s' \"$TH_TEST_VAR\" \"$LC_ALL\""},
                          {{"TH_TEST_VAR", "added"}, {"LC_ALL", "en_US.UTF-8"}},
                          {}});
    EXPECT_EQ(r.out, "added en_US.UTF-8");
    ::unsetenv("TH_TEST_VAR");
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
    // More than a pipe buffer each way at once.
    std::string input(1 << 20, 'x');
    auto r = run_process({"cat", {}, {}, input});
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.out.size(), input.size());
}

TEST(RunProcess, ChildClosingInputEarlyIsNotFatal) {
    std::string input(1 << 20, 'y');
    auto r = run_process({"sh", {"-c", "exec 0<&-; echo done"}, {}, input});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, BareNameIsLookedUpOnPath) {
    TempDir dir;
    dir.write("bin/th-fake-tool", "#!/bin/sh\necho fake \"$@\"\n", true);
    PathPrepend path((dir.path() / "bin").string());
    auto r = run_process({"th-fake-tool", {"one"}, {}, {}});
    EXPECT_EQ(r.out, "fake one\n");
}

#include "focus/focus_command.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

TEST(FocusCommand, RejectsWithTheErrorText) {
    // No agent carries this id and there is no folder to fall back on.
    CommandResult r = focus_session_answer("00000000-no-such-session-0000", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Couldn't find the matching claude process (already exited?)");
}

}  // namespace
}  // namespace tinkerholt

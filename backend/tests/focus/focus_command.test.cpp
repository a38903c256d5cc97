#include "focus/focus_command.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

CommandResult call(const Bridge& bridge, const nlohmann::json& args) {
    CommandResult result;
    int replies = 0;
    EXPECT_TRUE(bridge.dispatch("focus_session", args, [&](const CommandResult& r) {
        result = r;
        ++replies;
    }));
    EXPECT_EQ(replies, 1);
    return result;
}

TEST(FocusCommand, BindsPageKeysAndRejectsWithTheErrorText) {
    Bridge bridge;
    register_focus(bridge);

    // Arguments are checked before any process is looked at.
    for (const auto& args :
         {nlohmann::json{{"sessionId", "S"}}, nlohmann::json{{"sessionId", "S"}, {"cwd", 3}},
          nlohmann::json{{"session_id", "S"}, {"cwd", ""}}}) {
        CommandResult r = call(bridge, args);
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(r.value.is_string());
        EXPECT_NE(r.value.get<std::string>().find("focus_session"), std::string::npos);
    }

    // No agent carries this id and there is no folder to fall back on.
    CommandResult r = call(bridge, {{"sessionId", "00000000-no-such-session-0000"}, {"cwd", ""}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Couldn't find the matching claude process (already exited?)");
}

}  // namespace
}  // namespace tinkerholt

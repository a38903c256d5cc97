#include "ports/bridge.h"

#include <gtest/gtest.h>

using nlohmann::json;
using tinkerholt::Bridge;
using tinkerholt::CommandResult;

namespace {

struct Call {
    bool handled = false;
    int replies = 0;
    CommandResult last;
};

Call call(const Bridge& b, std::string_view name, const json& args) {
    Call c;
    c.handled = b.dispatch(name, args, [&](const CommandResult& r) {
        ++c.replies;
        c.last = r;
    });
    return c;
}

}  // namespace

TEST(Bridge, BindsStringArgumentsInDeclaredOrder) {
    Bridge b;
    b.add("focus_session", {"sessionId", "cwd"}, [](const std::vector<std::string>& a) {
        return CommandResult::answer(a[0] + "@" + a[1]);
    });
    auto c = call(b, "focus_session", {{"cwd", "/w"}, {"sessionId", "s1"}});
    EXPECT_TRUE(c.handled);
    EXPECT_EQ(c.replies, 1);
    EXPECT_TRUE(c.last.ok);
    EXPECT_EQ(c.last.value, "s1@/w");
}

TEST(Bridge, RejectsBadArgumentsWithoutRunning) {
    Bridge b;
    int runs = 0;
    b.add("set_lang", {"lang"}, [&](const std::vector<std::string>&) {
        ++runs;
        return CommandResult::answer();
    });
    struct Case {
        json args;
        const char* fault;
    } cases[] = {
        {json::object(), "missing"},
        {{{"lang", 1}}, "must be a string"},
        {{{"lang", nullptr}}, "must be a string"},
        {json::array(), "missing"},  // not an object at all
    };
    for (const auto& c : cases) {
        auto r = call(b, "set_lang", c.args);
        EXPECT_TRUE(r.handled);
        EXPECT_EQ(r.replies, 1);
        EXPECT_FALSE(r.last.ok);
        std::string text = r.last.value.get<std::string>();
        EXPECT_NE(text.find("set_lang"), std::string::npos) << text;
        EXPECT_NE(text.find("lang"), std::string::npos) << text;
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
    }
    EXPECT_EQ(runs, 0);
}

TEST(Bridge, UnknownOrMisspeltCommandIsNotHandled) {
    Bridge b;
    b.add("refresh", {}, [](const std::vector<std::string>&) { return CommandResult::answer(); });
    for (const char* name : {"Refresh", "refresh ", "refesh", ""}) {
        auto c = call(b, name, json::object());
        EXPECT_FALSE(c.handled) << name;
        EXPECT_EQ(c.replies, 0);
    }
}

TEST(Bridge, ThrowingCommandStillAnswersOnce) {
    Bridge b;
    b.add("boom", {}, [](const std::vector<std::string>&) -> CommandResult {
        throw std::runtime_error("bad");
    });
    auto c = call(b, "boom", json::object());
    EXPECT_EQ(c.replies, 1);
    EXPECT_FALSE(c.last.ok);
}

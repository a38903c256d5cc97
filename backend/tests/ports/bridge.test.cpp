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
    ASSERT_TRUE(b.add({"focus_session",
                       {"sessionId", "cwd"},
                       tinkerholt::Reach::Page,
                       [](const std::vector<std::string>& a) {
                           return CommandResult::answer(a[0] + "@" + a[1]);
                       }}));
    auto c = call(b, "focus_session", {{"cwd", "/w"}, {"sessionId", "s1"}});
    EXPECT_TRUE(c.handled);
    EXPECT_EQ(c.replies, 1);
    EXPECT_TRUE(c.last.ok);
    EXPECT_EQ(c.last.value, "s1@/w");
}

TEST(Bridge, RejectsBadArgumentsWithoutRunning) {
    Bridge b;
    int runs = 0;
    ASSERT_TRUE(
        b.add({"set_lang", {"lang"}, tinkerholt::Reach::Page, [&](const std::vector<std::string>&) {
                   ++runs;
                   return CommandResult::answer();
               }}));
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
    ASSERT_TRUE(b.add({"refresh", {}, tinkerholt::Reach::Page, [](const std::vector<std::string>&) {
                           return CommandResult::answer();
                       }}));
    for (const char* name : {"Refresh", "refresh ", "refesh", ""}) {
        auto c = call(b, name, json::object());
        EXPECT_FALSE(c.handled) << name;
        EXPECT_EQ(c.replies, 0);
    }
}

// A command is offered to the callers it names: another machine cannot call
// the page's commands through the feed, nor the page the feed's.
TEST(Bridge, ACommandIsOfferedOnlyToItsCallers) {
    using tinkerholt::Caller;
    using tinkerholt::Reach;
    Bridge b;
    for (auto [name, reach] :
         {std::pair{"page", Reach::Page}, {"feed", Reach::Feed}, {"both", Reach::Both}}) {
        ASSERT_TRUE(b.add({name, {}, reach, [](const std::vector<std::string>&) {
                               return CommandResult::answer();
                           }}));
    }
    struct Case {
        const char* name;
        Caller caller;
        bool handled;
    } cases[] = {
        {"page", Caller::Page, true}, {"page", Caller::Feed, false}, {"feed", Caller::Page, false},
        {"feed", Caller::Feed, true}, {"both", Caller::Page, true},  {"both", Caller::Feed, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b.dispatch(
                      c.name, json::object(), [](const CommandResult&) {}, tinkerholt::Lang::En,
                      c.caller),
                  c.handled)
            << c.name;
    }
}

// A second registration of a name is refused, and the first one stays.
TEST(Bridge, RegisteringANameTwiceIsAnError) {
    Bridge b;
    auto answering = [](int n) {
        return [n](const std::vector<std::string>&) { return CommandResult::answer(n); };
    };
    ASSERT_TRUE(b.add({"purge_stale", {}, tinkerholt::Reach::Page, answering(2)}));
    auto again = b.add({"purge_stale", {}, tinkerholt::Reach::Page, answering(0)});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "command purge_stale is registered twice");
    EXPECT_EQ(call(b, "purge_stale", json::object()).last.value, 2);
}

TEST(Bridge, ThrowingCommandStillAnswersOnce) {
    Bridge b;
    ASSERT_TRUE(b.add(
        {"boom", {}, tinkerholt::Reach::Page, [](const std::vector<std::string>&) -> CommandResult {
             throw std::runtime_error("bad");
         }}));
    auto c = call(b, "boom", json::object());
    EXPECT_EQ(c.replies, 1);
    EXPECT_FALSE(c.last.ok);
}

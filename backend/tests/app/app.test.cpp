// The app as start_app puts it together behind a front end, driven as the
// page and another machine drive it, through the one way in for their
// messages: a command that a later registration replaced, or an answer lost
// on the way, shows here.
#include "app/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include "app/page_message.h"
#include "support/fake_front_end.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/http.h"

namespace tinkerholt {
namespace {

std::string finished_transcript(const std::string& id) {
    return R"({"type":"user","sessionId":")" + id +
           R"(","cwd":"/w/app","timestamp":"2020-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})"
           "\n";
}

// One end of the page's messages: the page (in English) or another machine.
class TestCaller : public PageCaller {
public:
    explicit TestCaller(Caller who) : m_who(who) {}

    Caller caller() const override { return m_who; }
    Lang lang(const PageCall&) const override { return Lang::En; }
    CommandReply reply_to(const PageCall& call) override {
        return [this, id = call.id](const CommandResult& r) {
            std::lock_guard lock(m_mutex);
            m_answers.emplace(id, r);
            m_answered.notify_all();
        };
    }
    void choose_lang(Lang lang) override { chosen = lang; }

    // The answer to call `id`, waited for.
    std::optional<CommandResult> answer(long long id) {
        std::unique_lock lock(m_mutex);
        if (!m_answered.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return m_answers.contains(id); }))
            return std::nullopt;
        return m_answers.at(id);
    }

    std::optional<Lang> chosen;

private:
    Caller m_who;
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<long long, CommandResult> m_answers;
};

std::string call_text(long long id, const std::string& cmd, const nlohmann::json& args = {}) {
    return nlohmann::json{
        {"id", id}, {"cmd", cmd}, {"args", args.is_null() ? nlohmann::json::object() : args}}
        .dump();
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        FleetInputs inputs;
        inputs.scan = [] { return Scan{}; };
        inputs.root = home.path() / ".claude" / "projects";
        AppOptions options;
        options.inputs = inputs;
        // The hosts file is followed as in the desktop app and `serve`, here
        // with no host in it.
        options.hosts = home.path() / "hosts";
        options.usage = UsageMeter::Off;
        auto started = start_app(front, std::move(options));
        ASSERT_TRUE(started) << started.error();
        app = std::move(*started);
    }
    void TearDown() override {
        if (app) app->stop();
    }

    test::TempDir home;
    test::ScopedEnv env{"HOME", home.path().string()};
    test::FakeFrontEnd front;
    std::unique_ptr<App> app;
};

// The count the page shows ("Removed 2 finished sessions") comes from the
// composition the front ends run, for the page and for another machine.
TEST(App, PurgeStaleAnswersHowManyFinishedSessionsWent) {
    for (Caller who : {Caller::Page, Caller::Feed}) {
        test::TempDir home;
        test::ScopedEnv env("HOME", home.path().string());
        // Two finished transcripts: never live, last written long ago.
        home.write(".claude/projects/-w-app/a.jsonl", finished_transcript("a"));
        home.write(".claude/projects/-w-app/b.jsonl", finished_transcript("b"));
        AppOptions options;
        options.inputs.scan = [] { return Scan{}; };
        options.inputs.root = home.path() / ".claude" / "projects";
        options.hosts = home.path() / "hosts";
        options.usage = UsageMeter::Off;
        test::FakeFrontEnd front;
        auto app = start_app(front, std::move(options));
        ASSERT_TRUE(app) << app.error();

        TestCaller caller(who);
        take_page_message(call_text(1, "purge_stale"), &(*app)->bridge(), caller);
        auto r = caller.answer(1);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->ok);
        EXPECT_EQ(r->value, 2) << r->value;
        (*app)->stop();
    }
}

// Quitting cuts the app's transfers short; an app that has stopped leaves
// the process able to fetch (the next app, or a command run after it).
TEST(App, AStoppedAppLeavesTransfersWorking) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    AppOptions options;
    options.inputs.scan = [] { return Scan{}; };
    options.inputs.root = home.path() / ".claude" / "projects";
    options.usage = UsageMeter::Off;
    test::FakeFrontEnd front;
    auto app = start_app(front, std::move(options));
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE((*app)->stop());

    test::TestHttpServer server;
    server.route("/a", {200, "ok", {}});
    sys::HttpRequest request;
    request.url = server.origin() + "/a";
    auto r = sys::http_get(request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");
}

TEST_F(AppTest, PageCallsAreAnsweredAsThePageExpects) {
    TestCaller page(Caller::Page);
    using R = CommandResult;
    const std::tuple<const char*, std::string, CommandResult> cases[] = {
        {"refresh answers null", call_text(1, "refresh"), R::answer(nullptr)},
        {"nothing finished: nothing removed", call_text(2, "purge_stale"), R::answer(0)},
        {"set_lang answers null", call_text(3, "set_lang", {{"lang", "ja"}}), R::answer(nullptr)},
        {"a misspelt command", call_text(4, "Refresh"), R::reject("unknown command: Refresh")},
        {"another machine's command", call_text(5, "focus", {{"sessionId", "s"}, {"cwd", ""}}),
         R::reject("unknown command: focus")},
        {"a missing argument", call_text(6, "focus_session", {{"sessionId", "s"}}),
         R::reject("command focus_session: missing required argument 'cwd'")},
        {"not a call the bridge can run", R"({"id":7,"cmd":3})",
         R::reject("bad call: cmd must be a string")},
    };
    for (long long id = 1; const auto& [why, message, expected] : cases) {
        take_page_message(message, &app->bridge(), page);
        auto r = page.answer(id++);
        ASSERT_TRUE(r) << why;
        EXPECT_EQ(r->ok, expected.ok) << why;
        EXPECT_EQ(r->value, expected.value) << why;
    }
    EXPECT_EQ(page.chosen, Lang::Ja);  // set_lang's language is the caller's
    // refresh and purge_stale each published before they answered.
    size_t published = 0;
    for (const auto& e : front.events()) published += e.name == "fleet-update";
    EXPECT_GE(published, 3u);
}

}  // namespace
}  // namespace tinkerholt

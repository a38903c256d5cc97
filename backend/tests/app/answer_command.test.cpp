// `answer_request` takes only a person's two answers, from a known place,
// for a prompt still asked.
#include "app/answer_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/commands.h"
#include "ports/lang.h"
#include "support/fake_front_end.h"
#include "support/temp_dir.h"

namespace tinkerholt {
namespace {

TEST(AnswerRequest, RefusesWhatIsNotAPersonsAnswer) {
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0700);
    // Answers live under tmp/answers for the effective user, in a folder just closed to everyone
    // else.
    auto broker = hooks::AnswerBroker::create({tmp.path() / "answers", ::geteuid(), {}});
    ASSERT_TRUE(broker) << broker.error();
    // As the command table has it.
    test::FakeFrontEnd front;
    FleetWorker fleet(front, std::make_shared<Store>(), FleetInputs{},
                      FleetWorker::Timing{std::chrono::hours(1)});
    LocalFleet local;
    local.add(fleet);
    CommandRunners runners;
    Bridge bridge;
    // The commands are registered with this broker, so answer_request reaches it as it does in the
    // app.
    ASSERT_TRUE(register_commands(bridge, {front, local, runners, nullptr, broker->get()}));
    struct Case {
        const char* why;
        nlohmann::json args;
        Lang lang;
        std::string rejection;
    };
    // Rejection texts are compared exactly; the last two use a well-formed request id that no
    // prompt was opened for, once in English and once for a Japanese caller.
    const Case cases[] = {
        {"not a person's answer",
         {{"request_id", "r"}, {"decision", "moot"}, {"from", "window"}},
         Lang::En,
         "command answer_request: decision must be \"allow\", \"deny\" or \"always\""},
        {"an unknown place",
         {{"request_id", "r"}, {"decision", "allow"}, {"from", "phone"}},
         Lang::En,
         "command answer_request: unknown source"},
        {"no place at all",
         {{"request_id", "r"}, {"decision", "allow"}},
         Lang::En,
         "command answer_request: missing required argument 'from'"},
        {"a prompt not asked (any more)",
         {{"request_id", "0123456789abcdef"}, {"decision", "allow"}, {"from", "browser"}},
         Lang::En,
         "no longer asked"},
        {"in the caller's language",
         {{"request_id", "0123456789abcdef"}, {"decision", "deny"}, {"from", "window"}},
         Lang::Ja,
         "もう確認待ちではありません"},
    };
    for (const auto& c : cases) {
        std::promise<CommandResult> got;
        // The reply may come from another thread; the promise carries it back, and the ten-second
        // wait turns a lost reply into a failure instead of a hang.
        ASSERT_TRUE(bridge.dispatch(
            "answer_request", c.args, [&](const CommandResult& r) { got.set_value(r); }, c.lang));
        auto f = got.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.why;
        const CommandResult r = f.get();
        EXPECT_FALSE(r.ok) << c.why;
        EXPECT_EQ(r.value, c.rejection) << c.why;
    }
}

}  // namespace
}  // namespace tinkerholt

// The waiting notification names the reason the hooks reported.
#include <gtest/gtest.h>

#include "fleet/publish.h"
#include "ports/lang.h"
#include "support/fake_front_end.h"

namespace tinkerholt {
namespace {

TEST(WaitingNotification, BodyNamesTheReasonWhenKnown) {
    struct Case {
        const char* lang;
        std::string waiting_for, tool, want_body;
    };
    const Case cases[] = {
        {"en", "approval", "Bash", "forge wants to run Bash"},
        {"ja", "approval", "Bash", "forge が Bash の実行許可を待っています"},
        {"en", "approval", "", "forge wants your approval"},
        {"en", "question", "AskUserQuestion", "forge has a question for you"},
        {"ja", "plan", "ExitPlanMode", "forge がプランの確認を待っています"},
        // No reason, or one that adds nothing: the usual body.
        {"en", "input", "", "forge is waiting for you"},
        {"en", "", "Bash", "forge is waiting for you"},
        {"ja", "", "", "forge が手を止めて待っています"},
    };
    for (const auto& c : cases) {
        set_lang_value(c.lang);
        test::FakeFrontEnd shell;
        WaitingMemory memory;
        Session s;
        s.session_id = "s";
        s.project = "forge";
        s.state = State::Waiting;
        s.tool = c.tool;
        s.waiting_for = c.waiting_for;
        publish_fleet(shell, {s}, memory);
        ASSERT_EQ(shell.notes().size(), 1u);
        EXPECT_EQ(shell.notes()[0].body, c.want_body) << c.lang << " " << c.waiting_for;
    }
    set_lang_value("en");
}

// The notification of a session with an open prompt can answer it: its
// target names the request (the desktop adds Allow and Deny for it).
TEST(WaitingNotification, NamesTheOpenPromptItCanAnswer) {
    struct Sink : FleetSink {
        std::vector<Notice> notices;
        void emit(const std::string&, std::string) override {}
        void set_badge(size_t) override {}
        void notify(Notice n) override { notices.push_back(std::move(n)); }
    } sink;
    WaitingMemory memory;
    Session asking, plain;
    asking.session_id = "a";
    asking.state = plain.state = State::Waiting;
    asking.request_id = "0123456789abcdef";
    plain.session_id = "b";
    publish_fleet(sink, {asking, plain}, memory);
    ASSERT_EQ(sink.notices.size(), 2u);
    EXPECT_EQ(sink.notices[0].target->request_id, "0123456789abcdef");
    EXPECT_EQ(sink.notices[1].target->request_id, "");
}

}  // namespace
}  // namespace tinkerholt

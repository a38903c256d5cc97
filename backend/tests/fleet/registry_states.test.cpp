/*
 * Tests how a Claude Code registry entry reshapes a session built from transcripts and hooks, and
 * when a question's text is kept. `entry()` stamps each entry a set age before a fixed clock.
 * `session()` gives the transcript's view of the session. Each case runs `apply_registry` on a
 * one-session list and checks the resulting state and waiting reason, and that the title survives.
 * A second list checks which sessions an entry leaves untouched, and `settle_question_texts` runs
 * on a list of an open question, an answered one and a permission prompt.
 */
#include "fleet/registry_states.h"

#include <gtest/gtest.h>

namespace tinkerholt {
namespace {

// Every age is measured against this clock, and the same value is passed as `now` to
// `apply_registry`, so `status_ms` differences are exact.
constexpr uint64_t kNow = 1'000'000;

RegistryEntry entry(std::string status, std::string waiting_for = {}, std::string name = {},
                    uint64_t age_ms = 5'000) {
    RegistryEntry e;
    // The default age of 5'000 puts an entry 5 s old (status_ms 995'000). The short-busy cases
    // pass 300, 1'000 and 10 instead, and those ages alone separate "the turn stays over" from
    // "thinking".
    e.status_ms = kNow - age_ms;
    e.pid = 7;
    // Matches the id `session()` gives, so each entry applies to the session under test; a session
    // with another id is not matched.
    e.session_id = "s";
    e.status = std::move(status);
    e.waiting_for = std::move(waiting_for);
    e.name = std::move(name);
    e.proc_start = "1";
    return e;
}

// The copy as the transcripts and hooks left it.
Session session(State state, std::string last_kind, std::string tool = {},
                std::string waiting_for = {}) {
    Session s;
    s.session_id = "s";
    s.title = "first prompt";
    s.state = state;
    s.last_kind = std::move(last_kind);
    s.tool = std::move(tool);
    s.waiting_for = std::move(waiting_for);
    // A session with turns behind it; the "fresh" session sets 0 to show the no-turn case.
    s.msg_count = 3;
    return s;
}

TEST(ApplyRegistry, ClaudeCodesWordDecides) {
    struct Case {
        const char* why;
        Session before;
        RegistryEntry said;
        State state;
        const char* waiting_for;
    } cases[] = {
        {"busy past the reply window: still thinking", session(State::Waiting, "user"),
         entry("busy"), State::Thinking, ""},
        {"busy past the tool window: still working",
         session(State::Waiting, "assistant_tool", "Bash"), entry("busy"), State::Working, ""},
        {"busy after a prompt was answered in the terminal: the hooks' wait is over",
         session(State::Waiting, "assistant_tool", "Bash", "approval"), entry("busy"),
         State::Working, ""},
        {"busy and working as the transcript says",
         session(State::Working, "assistant_tool", "Bash"), entry("busy"), State::Working, ""},
        {"a permission prompt", session(State::Working, "assistant_tool", "Bash"),
         entry("waiting", "permission prompt"), State::Waiting, "approval"},
        {"a plan is shown as a permission prompt",
         session(State::Working, "assistant_tool", "ExitPlanMode"),
         entry("waiting", "permission prompt"), State::Waiting, "plan"},
        {"a question is input needed", session(State::Working, "assistant_tool", "AskUserQuestion"),
         entry("waiting", "input needed"), State::Waiting, "question"},
        {"...also before its record is read", session(State::Thinking, "user"),
         entry("waiting", "input needed"), State::Waiting, "question"},
        {"the hooks' reason stands where Claude Code's words say less",
         session(State::Waiting, "user", "", "plan"), entry("waiting", "dialog open"),
         State::Waiting, "plan"},
        {"a dialog of its own: waiting, reason unknown", session(State::Thinking, "user"),
         entry("waiting", "dialog open"), State::Waiting, ""},
        {"idle after Esc or a refusal: your turn at once", session(State::Thinking, "user"),
         entry("idle"), State::Waiting, "input"},
        {"idle after a local command", session(State::Thinking, "user"), entry("idle"),
         State::Waiting, "input"},
        {"busy for a moment (a local command): the turn stays over",
         session(State::Waiting, "assistant_text", "", "input"), entry("busy", "", "", 300),
         State::Waiting, "input"},
        {"...busy for longer: thinking", session(State::Waiting, "assistant_text", "", "input"),
         entry("busy", "", "", 1'000), State::Thinking, ""},
        {"a prompt's record already says thinking", session(State::Thinking, "user"),
         entry("busy", "", "", 10), State::Thinking, ""},
    };
    // Each case starts from its own one-element list, so no case sees another's result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Session> list{c.before};
        apply_registry(list, {c.said}, kNow);
        EXPECT_EQ(state_name(list[0].state), state_name(c.state));
        EXPECT_EQ(list[0].waiting_for, c.waiting_for);
        // None of these entries carries a name, so the transcript's title must come through every
        // case unchanged.
        EXPECT_EQ(list[0].title, "first prompt");
    }

    // A session that has had no turn yet is idle; a name the user gave is its
    // title; others, and subagents, are left alone.
    Session fresh = session(State::Idle, "");
    // No messages and no last kind: even an "idle" entry, which turns the cases above into Waiting
    // for input, leaves it Idle.
    fresh.msg_count = 0;
    Session other = session(State::Thinking, "user");
    other.session_id = "other";
    Session sub = session(State::Thinking, "user");
    sub.is_subagent = true;
    std::vector<Session> list{fresh, other, sub};
    apply_registry(list, {entry("idle", "", "Pretty Name")}, kNow);
    EXPECT_EQ(list[0].state, State::Idle);
    EXPECT_EQ(list[0].title, "Pretty Name");
    // Whole-session equality: an id that does not match, or a subagent, must come back with every
    // field as it was.
    EXPECT_EQ(list[1], other);
    EXPECT_EQ(list[2], sub);
}

TEST(SettleQuestionTexts, OnlyWhileTheQuestionIsAsked) {
    Session asked = session(State::Waiting, "assistant_tool", "AskUserQuestion", "question");
    asked.request = "Which colour? (Red / Blue)";
    Session answered = asked;
    // The same question text, but no longer waiting on it; the expectation is that its request is
    // cleared.
    answered.state = State::Thinking;
    answered.waiting_for = "";
    Session prompt = session(State::Waiting, "assistant_tool", "Bash", "approval");
    // A permission prompt with a request id and its own text, to show that only questions lose
    // their text.
    prompt.request_id = "r1";
    prompt.request = "make deploy";
    std::vector<Session> list{asked, answered, prompt};
    settle_question_texts(list);
    EXPECT_EQ(list[0].request, "Which colour? (Red / Blue)");
    EXPECT_EQ(list[1].request, "");
    EXPECT_EQ(list[2].request, "make deploy") << "an open permission prompt keeps its text";
}

}  // namespace
}  // namespace tinkerholt

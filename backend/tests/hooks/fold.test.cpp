/*
 * Tests for folding hook events over the states read from transcripts. HookStates collects events
 * with add(). apply_hook_states then rewrites each session's state, waiting_for and tool, given
 * the current time. Hook events newer than a session's last transcript record override it, while
 * older ones are stale. A subagent's events touch its parent only for its own prompt, and a
 * session end turns the session idle or dormant depending on its age. moved_on answers whether
 * events at or after a prompt's time settle it for the main session or for one subagent.
 */
#include "hooks/fold.h"

#include <gtest/gtest.h>

#include <vector>

namespace tinkerholt::hooks {
namespace {

// A fixed "now", so that event ages are exact. For example kNow - 5'000 is 5 s ago.
constexpr uint64_t kNow = 1'000'000'000;

// Every event belongs to session "s", the only session the table builds.
HookEvent at(uint64_t ms, EventKind kind, std::string tool = {}, std::string type = {}) {
    return HookEvent{ms, kind, "s", std::move(tool), std::move(type), ""};
}

// Takes the event by value and returns a copy carrying the subagent's id.
HookEvent by_agent(HookEvent e, std::string agent) {
    e.agent_id = std::move(agent);
    return e;
}

using K = EventKind;

// The table names states as the page sees them.
State state_named(const std::string& name) {
    // Maps the table's state names back to State through state_name. Any other name, such as "",
    // gives State::None.
    for (State st :
         {State::Waiting, State::Working, State::Thinking, State::Idle, State::Dormant}) {
        if (state_name(st) == name) return st;
    }
    return State::None;
}

struct Case {
    const char* why;
    // The transcript-derived copy: state, last record kind, tool, its time.
    std::string state, last_kind, tool;
    uint64_t last_ms;
    std::vector<HookEvent> events;
    // `want_for` is the expected waiting_for: approval, question, plan, input or "".
    std::string want_state, want_for, want_tool;
};

TEST(ApplyHookStates, FoldsEventsOverTheTranscriptStates) {
    // Events at t + n came after the last transcript record and override it. An event at t - 1
    // came before it and is stale.
    const uint64_t t = kNow - 5'000;  // the transcript's last record
    const Case cases[] = {
        {"a tool call held for approval waits at once, with the tool",
         "working",
         "assistant_tool",
         "Bash",
         t,
         {at(t + 10, K::PreToolUse, "Bash"), at(t + 20, K::Notification, "", "permission_prompt")},
         "waiting",
         "approval",
         "Bash"},
        {"a permission request names its own tool",
         "working",
         "assistant_tool",
         "Edit",
         t,
         {at(t + 10, K::PermissionRequest, "Write")},
         "waiting",
         "approval",
         "Write"},
        {"the tool ran: the transcript's state again",
         "working",
         "assistant_tool",
         "Bash",
         t,
         {at(t + 10, K::PreToolUse, "Bash"), at(t + 20, K::PermissionRequest, "Bash"),
          at(t + 30, K::PostToolUse, "Bash")},
         "working",
         "",
         "Bash"},
        {"a permission notification that trails the finished tool is about nothing",
         "thinking",
         "tool_result",
         "Bash",
         t,
         {at(t + 10, K::PreToolUse, "Bash"), at(t + 30, K::PostToolUse, "Bash"),
          at(t + 40, K::Notification, "", "permission_prompt")},
         "thinking",
         "",
         "Bash"},
        {"the user answered: a newer transcript record makes the prompt stale",
         "thinking",
         "tool_result",
         "Bash",
         t,
         {at(t - 1, K::PermissionRequest, "Bash")},
         "thinking",
         "",
         "Bash"},
        {"a question asked through a tool",
         "working",
         "assistant_tool",
         "AskUserQuestion",
         t,
         {at(t + 1, K::PreToolUse, "AskUserQuestion")},
         "waiting",
         "question",
         "AskUserQuestion"},
        {"a plan shown for approval",
         "working",
         "assistant_tool",
         "ExitPlanMode",
         t,
         {at(t + 1, K::PreToolUse, "ExitPlanMode")},
         "waiting",
         "plan",
         "ExitPlanMode"},
        {"an MCP server asking the user",
         "working",
         "assistant_tool",
         "mcp__x",
         t,
         {at(t + 1, K::Notification, "", "elicitation_dialog")},
         "waiting",
         "question",
         "mcp__x"},
        {"the turn ended", "thinking", "user", "", t, {at(t + 1, K::Stop)}, "waiting", "input", ""},
        {"idle prompt",
         "waiting",
         "assistant_text",
         "",
         t,
         {at(t + 1, K::Notification, "", "idle_prompt")},
         "waiting",
         "input",
         ""},
        {"a notification of another kind changes nothing",
         "working",
         "assistant_tool",
         "Bash",
         t,
         {at(t + 1, K::Notification, "", "auth_success")},
         "working",
         "",
         "Bash"},
        {"a new prompt clears the wait",
         "thinking",
         "user",
         "",
         t,
         {at(t + 1, K::Stop), at(t + 2, K::UserPromptSubmit)},
         "thinking",
         "",
         ""},
        // A turn under way stays so however long it takes: no window of the
        // transcripts turns it into a wait.
        {"a tool still running is working past the tool window",
         "waiting",
         "assistant_tool",
         "Bash",
         kNow - 200'000,
         {at(kNow - 199'000, K::PreToolUse, "Bash")},
         "working",
         "",
         "Bash"},
        {"a model still answering is thinking past the reply window",
         "waiting",
         "user",
         "",
         kNow - 90'000,
         {at(kNow - 89'900, K::UserPromptSubmit)},
         "thinking",
         "",
         ""},
        {"...and so after a tool's result",
         "waiting",
         "tool_result",
         "Bash",
         kNow - 90'000,
         {at(kNow - 89'900, K::PreToolUse, "Bash"), at(kNow - 89'800, K::PostToolUse, "Bash")},
         "thinking",
         "",
         "Bash"},
        {"a record after the events: the transcript's windows again",
         "waiting",
         "user",
         "",
         kNow - 70'000,
         {at(kNow - 90'000, K::UserPromptSubmit)},
         "waiting",
         "",
         ""},
        {"Claude Code asks a question as a permission prompt: still a question",
         "working",
         "assistant_tool",
         "AskUserQuestion",
         t,
         {at(t + 1, K::PreToolUse, "AskUserQuestion"),
          at(t + 2, K::PermissionRequest, "AskUserQuestion")},
         "waiting",
         "question",
         "AskUserQuestion"},
        {"...and a plan, whose notification trails it",
         "working",
         "assistant_tool",
         "ExitPlanMode",
         t,
         {at(t + 1, K::PreToolUse, "ExitPlanMode"), at(t + 2, K::PermissionRequest, "ExitPlanMode"),
          at(t + 3, K::Notification, "", "permission_prompt")},
         "waiting",
         "plan",
         "ExitPlanMode"},
        {"a subagent's tool calls leave its parent's turn over",
         "waiting",
         "assistant_text",
         "",
         t,
         {at(t + 1, K::Stop), by_agent(at(t + 2, K::PreToolUse, "Bash"), "a7"),
          by_agent(at(t + 3, K::PostToolUse, "Bash"), "a7")},
         "waiting",
         "input",
         ""},
        {"a subagent's permission prompt waits on its parent",
         "waiting",
         "assistant_text",
         "",
         t,
         {at(t + 1, K::Stop), by_agent(at(t + 2, K::PermissionRequest, "Bash"), "a7"),
          by_agent(at(t + 3, K::PostToolUse, "Read"), "b2")},
         "waiting",
         "approval",
         "Bash"},
        {"...until that subagent's tool call ends: its parent's own reason again",
         "waiting",
         "assistant_text",
         "",
         t,
         {at(t + 1, K::Stop), by_agent(at(t + 2, K::PermissionRequest, "Bash"), "a7"),
          by_agent(at(t + 3, K::PostToolUse, "Bash"), "a7")},
         "waiting",
         "input",
         ""},
        {"a session the transcript counts as gone is not revived",
         "dormant",
         "assistant_tool",
         "Bash",
         t,
         {at(t + 1, K::PermissionRequest, "Bash")},
         "dormant",
         "",
         "Bash"},
        {"a recent end: idle at once",
         "working",
         "assistant_tool",
         "Bash",
         t,
         {at(t + 1, K::SessionEnd)},
         "idle",
         "",
         "Bash"},
        {"an old end: dormant",
         "waiting",
         "assistant_text",
         "",
         kNow - 40'000,
         {at(kNow - 39'000, K::SessionEnd)},
         "dormant",
         "",
         ""},
        {"a session resumed after its end is live again",
         "thinking",
         "user",
         "",
         t,
         {at(t - 100, K::SessionEnd)},
         "thinking",
         "",
         ""},
        {"without events, a waiting question still says so",
         "waiting",
         "assistant_tool",
         "AskUserQuestion",
         t,
         {},
         "waiting",
         "question",
         "AskUserQuestion"},
        {"without events, an overdue tool call has no reason",
         "waiting",
         "assistant_tool",
         "Bash",
         t,
         {},
         "waiting",
         "",
         "Bash"},
    };
    // Each case gets fresh HookStates and a single session "s" built from the case's transcript
    // fields.
    for (const auto& c : cases) {
        HookStates states;
        for (const auto& e : c.events) states.add(e);
        Session s;
        s.session_id = "s";
        s.state = state_named(c.state);
        s.last_kind = c.last_kind;
        s.tool = c.tool;
        s.last_ms = c.last_ms;
        std::vector<Session> list{s};
        // In the "old end" row the end is 39 s before kNow and the session turns dormant. In
        // "recent end" the end is about 5 s before kNow and the session is idle at once.
        apply_hook_states(list, states, kNow);
        EXPECT_EQ(state_name(list[0].state), c.want_state) << c.why;
        EXPECT_EQ(list[0].waiting_for, c.want_for) << c.why;
        // The tool is checked too, because a permission request can replace the transcript's tool
        // (Edit becomes Write).
        EXPECT_EQ(list[0].tool, c.want_tool) << c.why;
    }
}

// The events are only for "s", which is not in the list. "other" keeps Working, "agent-2" under
// "other" keeps Thinking, and "agent-1", a subagent of "s", goes Dormant once "s" has ended.
TEST(ApplyHookStates, EventsOfOneSessionLeaveOthersAlone) {
    HookStates states;
    states.add(at(kNow, K::PermissionRequest, "Bash"));
    states.add(at(kNow, K::SessionEnd));
    std::vector<Session> list(3);
    list[0].session_id = "other";  // another main session
    list[0].state = State::Working;
    list[1].session_id = "agent-1";  // a subagent of the session that ended
    list[1].is_subagent = true;
    list[1].parent = "s";
    list[1].state = State::Working;
    list[2].session_id = "agent-2";  // a subagent of another session
    list[2].is_subagent = true;
    list[2].parent = "other";
    list[2].state = State::Thinking;
    apply_hook_states(list, states, kNow);
    EXPECT_EQ(list[0].state, State::Working);
    EXPECT_EQ(list[1].state, State::Dormant);
    EXPECT_EQ(list[2].state, State::Thinking);
}

// When an open permission prompt is settled by what the hooks report.
TEST(HookStates, MovedOnPastAPrompt) {
    struct Case {
        const char* why;
        HookEvent event;
        std::string agent;  // who asked: "" the main session
        bool moved;
    };
    // Every event has tool "Bash" and time kNow. A case can change the agent or session.
    auto of = [](EventKind kind, std::string agent = {}, std::string session = "s") {
        return HookEvent{kNow, kind, std::move(session), "Bash", "", std::move(agent)};
    };
    const Case cases[] = {
        {"the main session's tool call ended", of(K::PostToolUse), "", true},
        {"... or failed", of(K::PostToolUseFailure), "", true},
        {"a prompt was sent", of(K::UserPromptSubmit), "", true},
        {"the turn ended", of(K::Stop), "", true},
        {"the session ended, subagents too", of(K::SessionEnd), "a7", true},
        {"a subagent's tool call ended: its own prompt", of(K::PostToolUse, "a7"), "a7", true},
        {"... not the main session's", of(K::PostToolUse, "a7"), "", false},
        {"... nor another subagent's", of(K::PostToolUse, "a7"), "b2", false},
        {"the main session's turn ended: a subagent still asks", of(K::Stop), "a7", false},
        {"a new tool call says nothing", of(K::PreToolUse), "", false},
        {"another session", of(K::Stop, "", "other"), "", false},
    };
    // Each case is checked twice: at the event's own time and 1 ms later.
    for (const auto& c : cases) {
        HookStates states;
        states.add(c.event);
        // An event at kNow counts for a prompt asked at kNow.
        EXPECT_EQ(states.moved_on("s", c.agent, kNow), c.moved) << c.why;
        // The same event does not count for a prompt asked at kNow + 1, since it came before that
        // prompt.
        EXPECT_FALSE(states.moved_on("s", c.agent, kNow + 1)) << c.why << ": only what came after";
    }
}

}  // namespace
}  // namespace tinkerholt::hooks

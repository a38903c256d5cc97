#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hooks/event.h"
#include "sessions/session.h"

namespace tinkerholt::hooks {

// What the hook events of one session say, as of its latest event.
enum class Pending {
    None,      // nothing pending: the agent moved on
    Running,   // a tool call started and has not ended
    Approval,  // a permission prompt is open
    Question,  // the agent asked the user a question
    Plan,      // the agent presents a plan for approval
    Input,     // the agent's turn is over; it waits for a prompt
    Ended,     // the session ended
};

struct HookSession {
    uint64_t ms = 0;  // time of the latest event that counted
    Pending pending = Pending::None;
    std::string tool;  // the tool running or waiting for approval
    EventKind last = EventKind::SessionStart;
    // The subagent whose permission prompt is pending, "" for none: only
    // that agent's own tool call settles it, and then the session's own
    // state as it was comes back.
    std::string asking_agent;
    struct Own {
        uint64_t ms = 0;
        Pending pending = Pending::None;
        std::string tool;
        EventKind last = EventKind::SessionStart;
    };
    std::optional<Own> own;
};

// Every session's hook evidence, keyed by session id.
class HookStates {
public:
    // Folds one event in; events must come in log order. A subagent's events
    // (`agent_id` set) say nothing of its parent's turn: only its permission
    // prompt shows on the parent, until that agent's tool call ends.
    void add(const HookEvent& e);
    const HookSession* find(const std::string& session_id) const;
    size_t size() const { return m_sessions.size(); }

    // Whether the session has settled, at `since_ms` or later, a permission
    // prompt that `agent_id` ("" the main session) raised: that agent's tool
    // call ended (PostToolUse, PostToolUseFailure), or for the main session
    // a prompt was sent or the turn ended (UserPromptSubmit, Stop), or the
    // session ended (SessionEnd).
    bool moved_on(const std::string& session_id, const std::string& agent_id,
                  uint64_t since_ms) const;

private:
    // When each session and its subagents last moved past an open prompt.
    struct Moves {
        uint64_t main_ms = 0;
        uint64_t ended_ms = 0;
        std::unordered_map<std::string, uint64_t> agents;
    };
    std::unordered_map<std::string, HookSession> m_sessions;
    std::unordered_map<std::string, Moves> m_moves;
};

// The `waiting_for` text of a pending state ("" for those that are not a wait).
std::string_view waiting_reason(Pending p);

// Lets the hook evidence correct the transcript-derived states of a snapshot
// (`state` already set): an open prompt, question, plan or finished turn makes
// an active main session "waiting" at once with `waiting_for` set; a turn
// still under way (a prompt sent, a tool started or ended, and nothing since)
// keeps it thinking or working however long it takes; an ended session (and
// its subagents) stops being live. Evidence older than the session's last
// transcript record is ignored, and a session the transcript rules already
// count as gone is left alone. Without evidence, a waiting session whose last
// tool call is a question or a plan gets that reason.
void apply_hook_states(std::vector<Session>& sessions, const HookStates& states, uint64_t now_ms);

}  // namespace tinkerholt::hooks

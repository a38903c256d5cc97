#include "hooks/fold.h"

namespace tinkerholt::hooks {
namespace {

constexpr uint64_t kEndedGraceMs = 31'000;

Pending pending_for_tool(const std::string& tool) {
    if (tool == "AskUserQuestion") return Pending::Question;
    if (tool == "ExitPlanMode") return Pending::Plan;
    return Pending::Running;
}

// What a permission prompt for `tool` waits for: Claude Code asks its
// questions and shows its plans as permission prompts too.
Pending prompt_for_tool(const std::string& tool) {
    const Pending p = pending_for_tool(tool);
    return p == Pending::Running ? Pending::Approval : p;
}

// The events between a prompt and the end of its turn.
bool turn_goes_on(EventKind kind) {
    return kind == EventKind::UserPromptSubmit || kind == EventKind::PreToolUse ||
           kind == EventKind::PostToolUse || kind == EventKind::PostToolUseFailure;
}

bool is_wait(Pending p) {
    return p == Pending::Approval || p == Pending::Question || p == Pending::Plan ||
           p == Pending::Input;
}

}  // namespace

std::string_view waiting_reason(Pending p) {
    switch (p) {
        case Pending::Approval:
            return "approval";
        case Pending::Question:
            return "question";
        case Pending::Plan:
            return "plan";
        case Pending::Input:
            return "input";
        default:
            return "";
    }
}

void HookStates::add(const HookEvent& e) {
    switch (e.kind) {
        case EventKind::PostToolUse:
        case EventKind::PostToolUseFailure: {
            Moves& m = m_moves[e.session_id];
            (e.agent_id.empty() ? m.main_ms : m.agents[e.agent_id]) = e.ms;
            break;
        }
        case EventKind::UserPromptSubmit:
        case EventKind::Stop:
            m_moves[e.session_id].main_ms = e.ms;
            break;
        case EventKind::SessionEnd:
            m_moves[e.session_id].ended_ms = e.ms;
            break;
        default:
            break;
    }
    HookSession& s = m_sessions[e.session_id];
    const EventKind before = s.last;
    auto set = [&](Pending p, std::string tool) {
        s.ms = e.ms;
        s.pending = p;
        s.tool = std::move(tool);
        s.last = e.kind;
        s.asking_agent = e.agent_id;
        if (e.agent_id.empty()) s.own.reset();
    };
    if (!e.agent_id.empty()) {
        if (e.kind == EventKind::PermissionRequest) {
            if (!s.own) s.own = HookSession::Own{s.ms, s.pending, s.tool, s.last};
            set(prompt_for_tool(e.tool), e.tool);
        } else if (s.asking_agent == e.agent_id && s.own &&
                   (e.kind == EventKind::PostToolUse || e.kind == EventKind::PostToolUseFailure)) {
            s.ms = s.own->ms;
            s.pending = s.own->pending;
            s.tool = std::move(s.own->tool);
            s.last = s.own->last;
            s.asking_agent.clear();
            s.own.reset();
        }
        return;
    }
    switch (e.kind) {
        case EventKind::PreToolUse:
            set(pending_for_tool(e.tool), e.tool);
            break;
        case EventKind::PermissionRequest: {
            std::string tool = e.tool.empty() ? s.tool : e.tool;
            const Pending p = prompt_for_tool(tool);
            set(p, std::move(tool));
            break;
        }
        case EventKind::Notification:
            if (e.notification_type == "permission_prompt") {
                // The notification can trail the prompt by seconds: one that
                // arrives after the tool already ran is about nothing open.
                if (before == EventKind::PostToolUse || before == EventKind::PostToolUseFailure) {
                    break;
                }
                std::string tool = e.tool.empty() ? s.tool : e.tool;
                const Pending p = prompt_for_tool(tool);
                set(p, std::move(tool));
            } else if (e.notification_type == "idle_prompt") {
                set(Pending::Input, {});
            } else if (e.notification_type == "elicitation_dialog") {
                set(Pending::Question, {});
            }
            // Other notifications say nothing about whose turn it is.
            break;
        case EventKind::Stop:
            set(Pending::Input, {});
            break;
        case EventKind::SessionEnd:
            set(Pending::Ended, {});
            break;
        case EventKind::PostToolUse:
        case EventKind::PostToolUseFailure:
        case EventKind::UserPromptSubmit:
        case EventKind::SessionStart:
            set(Pending::None, {});
            break;
    }
}

const HookSession* HookStates::find(const std::string& session_id) const {
    auto it = m_sessions.find(session_id);
    return it == m_sessions.end() ? nullptr : &it->second;
}

bool HookStates::moved_on(const std::string& session_id, const std::string& agent_id,
                          uint64_t since_ms) const {
    auto it = m_moves.find(session_id);
    if (it == m_moves.end()) return false;
    const Moves& m = it->second;
    if (m.ended_ms >= since_ms && m.ended_ms != 0) return true;
    if (agent_id.empty()) return m.main_ms != 0 && m.main_ms >= since_ms;
    auto agent = m.agents.find(agent_id);
    return agent != m.agents.end() && agent->second >= since_ms;
}

void apply_hook_states(std::vector<Session>& sessions, const HookStates& states, uint64_t now_ms) {
    for (Session& s : sessions) {
        s.waiting_for.clear();
        const std::string& key = s.is_subagent ? s.parent : s.session_id;
        const HookSession* h = states.size() ? states.find(key) : nullptr;
        // Stale: the transcript has moved on since.
        if (h && h->ms < s.last_ms) h = nullptr;
        if (h && h->pending == Pending::Ended) {
            if (s.is_subagent) {
                s.state = State::Dormant;
            } else if (s.state != State::Dormant) {
                const uint64_t age = now_ms > s.last_ms ? now_ms - s.last_ms : 0;
                s.state = age < kEndedGraceMs ? State::Idle : State::Dormant;
            }
            continue;
        }
        if (s.is_subagent) continue;
        const bool active =
            s.state == State::Working || s.state == State::Thinking || s.state == State::Waiting;
        if (h && active && is_wait(h->pending)) {
            s.state = State::Waiting;
            s.waiting_for = waiting_reason(h->pending);
            if (!h->tool.empty()) s.tool = h->tool;
            continue;
        }
        // Codex and Gemini CLI may not have written the call yet that their
        // hooks say runs: it is under way all the same.
        if (h && s.agent != kAgentClaude && s.state == State::Thinking &&
            h->pending == Pending::Running) {
            s.state = State::Working;
            if (!h->tool.empty()) s.tool = h->tool;
            continue;
        }
        // The turn goes on however long the model or the tool takes: no
        // window of the transcripts turns it into a wait.
        if (h && s.state == State::Waiting && turn_goes_on(h->last) &&
            (h->pending == Pending::None || h->pending == Pending::Running)) {
            s.state = h->pending == Pending::Running ? State::Working : State::Thinking;
            continue;
        }
        if (s.state == State::Waiting && s.last_kind == "assistant_tool") {
            s.waiting_for = waiting_reason(pending_for_tool(s.tool));
        }
    }
}

}  // namespace tinkerholt::hooks

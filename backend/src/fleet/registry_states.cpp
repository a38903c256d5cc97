/*
 * Lets Claude Code's registry of live sessions override states derived elsewhere: apply_registry
 * indexes live entries by session id and, for each main session with an entry, sets title, state
 * and waiting reason from the entry's status. settle_question_texts reads those states, so it runs
 * after apply_registry.
 */
#include "fleet/registry_states.h"

#include <string_view>
#include <unordered_map>

namespace tinkerholt {
namespace {

// Why a waiting session waits, by the tool that asks, what the hooks said
// already, or Claude Code's words: it shows a plan as a permission prompt
// and a question as input needed.
std::string_view reason_of(const RegistryEntry& e, const Session& s) {
    const bool asking = s.last_kind == "assistant_tool";
    if (asking && s.tool == "AskUserQuestion") return "question";
    if (asking && s.tool == "ExitPlanMode") return "plan";
    // A specific reason the transcripts or hooks already set wins over the registry's own words;
    // the generic "input" does not.
    if (s.state == State::Waiting && !s.waiting_for.empty() && s.waiting_for != "input") {
        return s.waiting_for;
    }
    if (e.waiting_for == "permission prompt" || e.waiting_for == "sandbox request") {
        return "approval";
    }
    if (e.waiting_for == "input needed") return "question";
    return "";
}

}  // namespace

void apply_registry(std::vector<Session>& sessions, const std::vector<RegistryEntry>& live,
                    uint64_t now_ms) {
    if (live.empty()) return;
    std::unordered_map<std::string_view, const RegistryEntry*> by_id;
    // emplace keeps the first entry when two share a session id.
    for (const RegistryEntry& e : live) by_id.emplace(e.session_id, &e);
    for (Session& s : sessions) {
        if (s.is_subagent) continue;
        auto it = by_id.find(s.session_id);
        if (it == by_id.end()) continue;
        const RegistryEntry& e = *it->second;
        if (!e.name.empty()) s.title = e.name;
        if (e.status == "busy") {
            // With status_ms 5000 and now 5800, 6000 > 5800 makes it just now; at now 6000 it is
            // not.
            const bool just_now = e.status_ms + kBusyGraceMs > now_ms;
            // Skipping here also keeps waiting_for, so the wait stands unchanged.
            if (s.state == State::Waiting && just_now) continue;
            if (s.state != State::Working && s.state != State::Thinking) {
                const bool tool_runs = s.last_kind == "assistant_tool";
                s.state = tool_runs ? State::Working : State::Thinking;
            }
            s.waiting_for.clear();
        } else if (e.status == "waiting") {
            s.waiting_for = std::string(reason_of(e, s));
            s.state = State::Waiting;
        } else if (s.msg_count > 0) {
            s.state = State::Waiting;
            s.waiting_for = "input";
        } else {
            s.state = State::Idle;
            s.waiting_for.clear();
        }
    }
}

void settle_question_texts(std::vector<Session>& sessions) {
    for (Session& s : sessions) {
        if (s.state != State::Waiting || s.waiting_for != "question") {
            s.options.clear();
            // A request with an id keeps its text.
            if (s.request_id.empty()) s.request.clear();
        }
    }
}

}  // namespace tinkerholt

#pragma once

#include <vector>

#include "agents/registry.h"
#include "sessions/session.h"

namespace tinkerholt {

// Lets Claude Code's own word on its live sessions decide their states, after
// the transcripts and the hooks have had theirs: "busy" is thinking, or
// working while a tool call is under way, however long it takes; "waiting"
// waits, for the reason Claude Code gives (a question or a plan by the tool
// that asks); "idle" is the user's turn once the session has had one. A
// name the user gave is the title. A "busy" younger than kBusyGraceMs does
// not end a wait the transcripts or hooks still see: Claude Code is busy for
// a moment with a local command (/rename) too, and a prompt's own record
// shows it thinking soon enough. Sessions without an entry (and subagents)
// are left as they are.
inline constexpr uint64_t kBusyGraceMs = 1'000;
void apply_registry(std::vector<Session>& sessions, const std::vector<RegistryEntry>& live,
                    uint64_t now_ms);

// A question's text shows only while the session waits on that question or
// a permission prompt that can be answered: cleared everywhere else.
void settle_question_texts(std::vector<Session>& sessions);

}  // namespace tinkerholt

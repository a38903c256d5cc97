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
// name the user gave is the title. Sessions without an entry (and
// subagents) are left as they are.
void apply_registry(std::vector<Session>& sessions, const std::vector<RegistryEntry>& live);

// A question's text shows only while the session waits on that question or
// a permission prompt that can be answered: cleared everywhere else.
void settle_question_texts(std::vector<Session>& sessions);

}  // namespace tinkerholt

#pragma once

#include <cstdint>
#include <vector>

#include "sessions/session.h"

namespace tinkerholt::hooks {

// Folds whatever the event log gained since the last call into the
// process-wide hook states, then applies them to a snapshot's sessions
// (apply_hook_states). Safe to call from several threads; the log is read
// without holding the lock, by one caller at a time.
void apply_hook_events(std::vector<Session>& sessions, uint64_t now_ms);

}  // namespace tinkerholt::hooks

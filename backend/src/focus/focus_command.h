#pragma once

#include "ports/bridge.h"

namespace tinkerholt {

// Adds the page command `focus_session` (keys `sessionId`, `cwd`): answers
// the success text, rejects with the error text as a JSON string.
void register_focus(Bridge& bridge);

}  // namespace tinkerholt

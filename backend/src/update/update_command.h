#pragma once

#include "ports/bridge.h"

namespace tinkerholt {

// Adds `check_update` (no arguments; answers the UpdateInfo object, never
// rejects) and `open_external` (key `url`; answers null, never rejects).
void register_update(Bridge& bridge);

}  // namespace tinkerholt

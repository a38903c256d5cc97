#pragma once

#include "sessions/session.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace tinkerholt {

// Registers the page's commands. `shell` and `store` must outlive `bridge`.
void register_commands(Bridge& bridge, Shell& shell, const StoreHandle& store);

}  // namespace tinkerholt

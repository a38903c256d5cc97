#pragma once

#include "app/modules.h"

namespace tinkerholt::web {

// `tinkerholt serve`: the village for a browser until SIGINT or SIGTERM.
// Returns the exit status.
int run_browser_mode(const ServeOptions& options);

}  // namespace tinkerholt::web

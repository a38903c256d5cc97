#pragma once

#include "usage/usage.h"

namespace tinkerholt {

// Where this machine's usage meter looks before the cache file and the
// service: the rate limits that the `statusline` command keeps in the state
// folder. Read afresh at every call.
UsageSources machine_usage_sources();

}  // namespace tinkerholt

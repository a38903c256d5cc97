#pragma once

#include "ports/bridge.h"
#include "usage/usage.h"

namespace tinkerholt {

// Adds `refresh_usage` (no arguments): takes the status line's figures, the
// cache file or the service's answer (refresh_usage), sends it through
// `emit` as "usage-update", then answers null. Failures travel in the
// payload; the command itself never rejects.
void register_usage(Bridge& bridge, UsageEmitFn emit, UsageSources sources = {});

}  // namespace tinkerholt

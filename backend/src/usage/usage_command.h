#pragma once

#include "ports/bridge.h"
#include "usage/usage.h"

namespace tinkerholt {

// Adds `refresh_usage` (no arguments): reads the cache file or asks the
// service, sends the result through `emit` as "usage-update", then answers
// null. Failures travel in the payload; the command itself never rejects.
void register_usage(Bridge& bridge, UsageEmitFn emit);

}  // namespace tinkerholt

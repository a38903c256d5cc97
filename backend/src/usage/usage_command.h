#pragma once

#include "ports/bridge.h"
#include "usage/usage.h"

namespace tinkerholt {

// `refresh_usage`'s answer: takes the status line's figures, the cache file
// or the service's answer (refresh_usage), sends it through `emit` as
// "usage-update", then answers null. Failures travel in the payload; it
// never rejects.
CommandResult refresh_usage_answer(const UsageEmitFn& emit, const UsageSources& sources = {});

}  // namespace tinkerholt

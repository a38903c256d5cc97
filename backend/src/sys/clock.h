#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace tinkerholt::sys {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 if the clock reads earlier.
uint64_t now_ms();

// Sleeps for `wait`, or less when a stop is requested meanwhile. True when
// the whole time passed without a stop request.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds wait);

}  // namespace tinkerholt::sys

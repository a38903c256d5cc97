#pragma once

#include <cstdint>

namespace tinkerholt::sys {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 if the clock reads earlier.
uint64_t now_ms();

}  // namespace tinkerholt::sys

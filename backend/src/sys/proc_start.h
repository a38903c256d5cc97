#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tinkerholt::sys {

// When process `pid` started, as Linux counts it (clock ticks since boot,
// the 22nd field of /proc/<pid>/stat), in decimal: the same pid with
// another start is another process. Nothing when there is no such process
// or this system does not tell.
std::optional<std::string> process_start(uint32_t pid);

}  // namespace tinkerholt::sys

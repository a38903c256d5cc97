#include "sys/proc_start.h"

namespace tinkerholt::sys {

// Claude Code's record of a process start is Linux's; elsewhere it cannot be
// checked, and its registry is not taken at its word.
std::optional<std::string> process_start(uint32_t) { return std::nullopt; }

}  // namespace tinkerholt::sys

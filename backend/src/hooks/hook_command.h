#pragma once

#include <chrono>

namespace tinkerholt::hooks {

// Input bigger than this (a huge tool result) is read to its end but not
// parsed; the event is dropped.
inline constexpr size_t kMaxInputBytes = 16 << 20;

// `tinkerholt hook`, run by Claude Code for each lifecycle event: reads the
// event from `in_fd`, appends one line to the event log and returns 0.
// Prints nothing and never fails; gives up waiting for input after
// `patience`.
int run_hook(int in_fd, std::chrono::milliseconds patience = std::chrono::milliseconds(1000));

}  // namespace tinkerholt::hooks

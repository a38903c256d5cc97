#pragma once

#include <chrono>
#include <string>

namespace tinkerholt::hooks {

// Input bigger than this (a huge tool result) is read to its end but not
// parsed; the event is dropped.
inline constexpr size_t kMaxInputBytes = 16 << 20;

// How long the hook waits for its input to end. Claude Code writes it at
// once, but with hundreds of hooks on a busy machine that can take more than
// a second; input that never ends still ends the hook within this time.
inline constexpr std::chrono::milliseconds kInputPatience{10'000};

// Reads all of `in_fd` into `out`, waiting at most `patience` for its end.
// False when it did not end in time, could not be read or was larger than
// kMaxInputBytes.
bool read_input(int in_fd, std::string& out, std::chrono::milliseconds patience);

// `tinkerholt hook`, run by Claude Code for each lifecycle event: reads the
// event from `in_fd`, appends one line to the event log and returns 0.
// Prints nothing and never fails; gives up waiting for input after
// `patience`.
int run_hook(int in_fd, std::chrono::milliseconds patience = kInputPatience);

}  // namespace tinkerholt::hooks

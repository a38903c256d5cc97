#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sys/result.h"

namespace tinkerholt::sys {

// Starts a program (bare name looked up on PATH) with an argument vector and
// standard input, output and error on /dev/null, and returns at once; a
// helper thread waits for it so it leaves no zombie. For openers that may
// stay around as long as the program they start. The operating system's
// error text when it could not start. `ended`, when given, is called from
// that helper thread with the program's exit status (128 + the signal's
// number when a signal ended it).
Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args,
                             std::function<void(int status)> ended = {});

}  // namespace tinkerholt::sys

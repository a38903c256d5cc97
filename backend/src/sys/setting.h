#pragma once

#include <string>

namespace tinkerholt::sys {

// A setting that the environment may override: the variable `name` when it
// is set and not empty, else `fallback` (usually a build-time default).
std::string setting(const char* name, const char* fallback);

}  // namespace tinkerholt::sys

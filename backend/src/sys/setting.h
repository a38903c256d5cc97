#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tinkerholt::sys {

// A setting that the environment may override: the variable `name` when it
// is set and not empty, else `fallback` (usually a build-time default).
std::string setting(const char* name, const char* fallback);

// Whether diagnostic lines are wanted: TINKERHOLT_DEBUG=1.
bool debug_output();

// The home folder: $HOME when it is set and not empty.
std::optional<std::filesystem::path> home_dir();

// A base folder of the XDG layout: the variable `name` when it holds an
// absolute path, else `fallback` below the home folder; nothing without
// either.
std::optional<std::filesystem::path> xdg_dir(const char* name,
                                             const std::filesystem::path& fallback);

}  // namespace tinkerholt::sys

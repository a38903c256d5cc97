#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sys/result.h"

namespace tinkerholt {

// The XDG autostart entry that starts the app at login:
// $XDG_CONFIG_HOME/autostart/tinkerholt.desktop, with XDG_CONFIG_HOME
// defaulting to ~/.config. Nothing when neither it nor HOME is set.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text, launching `program` (an absolute path).
std::string autostart_entry_text(const std::filesystem::path& program);

// Whether the entry at `path` starts the app: it exists and is not switched
// off (Hidden=true, or X-GNOME-Autostart-enabled=false).
bool autostart_enabled(const std::filesystem::path& path);

// Writes (replacing atomically) or removes the entry, or says why it cannot.
Result<void> set_autostart(const std::filesystem::path& path, bool on,
                           const std::filesystem::path& program);

}  // namespace tinkerholt

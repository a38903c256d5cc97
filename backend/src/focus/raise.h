#pragma once

#include <string>

namespace tinkerholt {

// Brings the terminal application that shows a tmux client to the front
// after a pane change. A build where no such application can be named (Linux:
// the tmux client runs in whatever terminal emulator) does nothing.
void raise_terminal_app(const std::string& bundle_id);

// Runs `open -b bundle_id`; its outcome is not looked at.
void open_bundle(const std::string& bundle_id);

}  // namespace tinkerholt

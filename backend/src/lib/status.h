#pragma once

#include <ostream>

namespace tinkerholt {

enum class StatusFormat { Text, Json };

// `tinkerholt status`: seeds from $HOME/.claude/projects as the app does at
// start-up, takes one snapshot in fleet order and prints it. Returns the exit
// status.
int print_status(StatusFormat format, std::ostream& out);

}  // namespace tinkerholt

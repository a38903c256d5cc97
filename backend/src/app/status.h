#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "sessions/session.h"

namespace tinkerholt {

enum class StatusFormat { Text, Json };

// `tinkerholt status`: seeds from $HOME/.claude/projects as the app does at
// start-up, takes one snapshot in fleet order and prints it. Returns the exit
// status.
int print_status(StatusFormat format, std::ostream& out);

// The same, with the text lines fitted to `width` columns.
int print_status(StatusFormat format, std::ostream& out, size_t width);

// One text line of the status listing, `width` columns at most; `now_ms`
// gives the age.
std::string status_line(const Session& s, uint64_t now_ms, size_t width);

// "12s", "5m", "3h", "2d"; "-" when the session has no time yet.
std::string relative_age(uint64_t last_ms, uint64_t now_ms);

}  // namespace tinkerholt

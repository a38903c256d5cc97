#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/session.h"

namespace tinkerholt {

enum class StatusFormat { Text, Json };

// `tinkerholt status`: seeds from $HOME/.claude/projects as the app does at
// start-up, takes one snapshot in fleet order and prints it. Returns the exit
// status.
int print_status(StatusFormat format, std::ostream& out);

// No limit on a line's width: nothing is cut.
inline constexpr size_t kNoLimit = SIZE_MAX;

// The same, with the text lines fitted to `width` columns.
int print_status(StatusFormat format, std::ostream& out, size_t width);

// The status listing: a header row, then one line per session (state,
// project, title, tool, what it waits for when any session waits for
// something, age), each column as wide as its widest text; when that is
// wider than `width`, the title, then the tool, the project and the reason
// are cut (each down to a few columns, with "…"). With kNoLimit nothing is
// cut and the title column is at most 60 columns wide: a longer title moves
// the rest of its line. `now_ms` gives the ages.
std::vector<std::string> status_lines(const std::vector<Session>& fleet, uint64_t now_ms,
                                      size_t width);

// A tool's name as shown: an MCP server's tool (mcp__server__tool) as
// "server · tool", any other as it is.
std::string tool_label(std::string_view tool);

// "12s", "5m", "3h", "2d"; "-" when the session has no time yet.
std::string relative_age(uint64_t last_ms, uint64_t now_ms);

}  // namespace tinkerholt

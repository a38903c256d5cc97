#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sessions/session.h"

namespace tinkerholt {

// Applies one transcript line (no terminator, not trimmed) to its session.
// Lines that are not a single complete JSON object, or of a kind we do not
// follow, change nothing. The caller holds the store lock.
void apply_line(Session& session, std::string_view line);

// Same, with the wall-clock time used when a record carries no readable
// timestamp given explicitly.
void apply_line(Session& session, std::string_view line, uint64_t now_ms);

// True when the line is exactly one complete JSON value (surrounding white
// space allowed). Used to tell a finished last line from one still being
// written.
bool is_complete_json(std::string_view line);

// ISO-8601-like text to milliseconds since 1970-01-01 UTC, read from fixed
// byte positions; any zone suffix is ignored and fields are not range-checked.
std::optional<int64_t> parse_iso_ms(std::string_view text);

// The last component of a working folder path, ignoring trailing slashes and
// "." components; the whole text when there is none (root, or ending in "..").
std::string_view project_name_of(std::string_view cwd);

}  // namespace tinkerholt

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tinkerholt {

// An ISO-8601 date-time text (read as UTC whatever its offset) to
// milliseconds since 1970-01-01 UTC; nothing when the text does not parse.
std::optional<int64_t> parse_iso_ms(std::string_view text);

}  // namespace tinkerholt

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tinkerholt::sys {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode white space at both ends removed (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Lines of tool output: split at LF, a CR right before the LF dropped, a last
// line without LF kept. An empty text gives no lines.
std::vector<std::string_view> split_output_lines(std::string_view text);

// The scalar value of the UTF-8 sequence at text[i] and, in `len`, its
// length in bytes; U+FFFD and 1 for an invalid sequence.
uint32_t decode_utf8(std::string_view text, size_t i, size_t& len);

// The text without the "/" characters at its end ("https://a.example//"
// gives "https://a.example").
std::string_view trim_trailing_slashes(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it if
// shorter).
std::string_view utf8_prefix(std::string_view text, size_t count);

}  // namespace tinkerholt::sys

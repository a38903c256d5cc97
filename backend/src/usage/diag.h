#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tinkerholt {

// Writes "[tinkerholt] <line>\n" to standard error in one write, so lines
// from the worker and the UI thread never interleave, when diagnostics are
// wanted (TINKERHOLT_DEBUG=1; always to a sink). Never pass secrets.
void usage_log(std::string_view line);

// The same for a line the user must see (a sign-in others can read),
// written whether or not diagnostics are wanted.
void usage_warn(std::string_view line);

// Routes the lines to `sink` instead of standard error (tests); an empty
// function restores standard error.
void set_usage_log_sink(std::function<void(const std::string&)> sink);

// The text between double quotes, with quotes, backslashes and control
// characters escaped so the result stays on one line. Invalid UTF-8 is
// replaced first.
std::string quote_for_log(std::string_view text);

// Only control characters escaped (as \n, \t, \x1b ...), so that text from
// outside, such as an answer body, cannot break or forge a log line.
std::string escape_for_log(std::string_view text);

// The top-level key names of an object, sorted and quoted, as ["a", "b"];
// "none" when the value is not an object. Only names, never values.
std::string keys_for_log(const nlohmann::json& value);

// Replaces every occurrence of `secret` in `text` with "[redacted]", so an
// answer that echoes the access token never reaches a diagnostic line: in
// any case of letters, and with any of its characters escaped as JSON
// (\u002d, \/) or as a web address (%2D) would.
void redact_secret(std::string& text, std::string_view secret);

}  // namespace tinkerholt

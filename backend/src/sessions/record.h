#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sessions/session.h"

namespace tinkerholt {

// A byte buffer followed by spare allocated bytes, so the JSON parser may
// read past the end of any line inside it and parse it where it lies
// instead of copying it first. The spare bytes are never part of the text.
class PaddedText {
public:
    static constexpr size_t kPadding = 64;

    PaddedText() = default;
    // Room for `capacity` bytes of text; the size starts at 0.
    explicit PaddedText(size_t capacity);

    // Keeps the text, grows the room to at least `capacity` bytes.
    void reserve(size_t capacity);
    // Sets the text length; `size` must not exceed the room.
    void resize(size_t size) { m_size = size; }
    char* data() { return m_buf.get(); }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    std::string_view view() const { return {m_buf.get(), m_size}; }

private:
    std::unique_ptr<char[]> m_buf;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Applies one line of a session's file (no terminator, not trimmed) to it,
// read as its kind of agent writes them (`Session::agent`): Claude Code's
// transcript lines here, the others' in agent_records.h. For a transcript line,
// with `now_ms` as the time of a record that carries no readable timestamp.
// Lines that are not a single complete JSON object, or of a kind we do not
// follow, change nothing. The caller holds the store lock.
void apply_line(Session& session, std::string_view line, uint64_t now_ms);

// Same, for a line that lies inside `text` (a view of it): parsed in place.
// With no `now_ms` the clock is read only if a record has no usable time.
void apply_line(Session& session, const PaddedText& text, std::string_view line,
                std::optional<uint64_t> now_ms = std::nullopt);

// The title a user's prompt gives: the trimmed text, at most 200
// characters; "/NAME ARGS" for a slash command; nothing for text that Claude
// Code writes in the user's place (a command's output, a caveat, a system
// reminder, an interruption).
std::optional<std::string> title_of_prompt(std::string_view text);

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

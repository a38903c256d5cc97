#pragma once

#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sessions/session.h"

namespace tinkerholt {

// The records of the other agents' session files, each already parsed as one
// JSON object; what a record does not say stays as it was. Like Claude Code's
// transcript lines (record.h), they are someone else's words: a key of an
// unexpected type counts as absent.
//
// Codex CLI's rollout (`$CODEX_HOME/sessions/YYYY/MM/DD/rollout-*.jsonl`):
// {timestamp, type, payload} records. A turn runs from `task_started` to
// `task_complete` or `turn_aborted`; a command call (`function_call`) is
// under way until its output is recorded.
void apply_codex_record(Session& s, simdjson::dom::object rec, std::optional<uint64_t> now_ms);

// Gemini CLI's chat (`~/.gemini/tmp/<project>/chats/session-*.jsonl`): a
// header, then messages {id, timestamp, type, content, toolCalls, tokens},
// each written again under its id as it grows, and {"$set": …} patches, one
// of which may hold every message anew (after a cancelled request).
void apply_gemini_record(Session& s, simdjson::dom::object rec, std::optional<uint64_t> now_ms);

// Gemini CLI's chats do not name their folder: each project's folder under
// ~/.gemini/tmp does, in its `.project_root` file, as does the map of every
// project in ~/.gemini/projects.json. Fills the working folder of every
// chat in `store` that has none yet.
class GeminiFolders {
public:
    // `root`: ~/.gemini/tmp.
    explicit GeminiFolders(std::filesystem::path root) : m_root(std::move(root)) {}
    void fill(Store& store);

private:
    std::optional<std::string> folder_of(const std::string& project);
    std::filesystem::path m_root;
    std::unordered_map<std::string, std::string> m_known;  // project folder -> working folder
    // Project folders not named anywhere yet, looked for again now and then.
    std::unordered_map<std::string, unsigned> m_unknown;
};

// The context window of Gemini's models.
inline constexpr uint64_t kGeminiContextLimit = 1'048'576;

// The text of `key` in `obj`; nothing when it is absent or not a string.
inline std::optional<std::string_view> text_at(simdjson::dom::object obj, std::string_view key) {
    std::string_view value;
    if (obj[key].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

}  // namespace tinkerholt

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sessions/session.h"

namespace tinkerholt {

// $HOME/.claude/projects; nothing when HOME is unset or empty.
std::optional<std::filesystem::path> projects_root();

// The lines of transcript text: split at LF, a CR right before the LF
// dropped, blank (white-space only) lines skipped, the rest not trimmed. A
// last line without LF is included.
std::vector<std::string_view> split_lines(std::string_view text);

// A transcript is a file whose extension is exactly ".jsonl".
bool is_transcript_path(const std::filesystem::path& path);

// Folders of a memory tool's observer sessions hold no agent transcripts.
bool is_excluded_dir_name(const std::filesystem::path& name);
bool is_under_excluded_dir(const std::filesystem::path& path);

// Applies the complete new lines of one transcript, starting at its stored
// offset (0 when it has none, or when the file shrank below it). A line
// still missing its LF is left for a later call. Ingests of the same file
// from several threads never apply a byte range twice.
void ingest(const StoreHandle& store, const std::filesystem::path& path);

// Reads from `offset` to the end of the file; nothing when it cannot be
// opened, positioned or read. With `limit`, reads at most that many bytes.
std::optional<std::string> read_from(const std::filesystem::path& path, uint64_t offset,
                                     std::optional<uint64_t> limit = std::nullopt);

}  // namespace tinkerholt

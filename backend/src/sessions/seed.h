#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "sessions/session.h"

namespace tinkerholt {

// Appends every transcript below `dir`, depth first in listing order.
// Follows folder links (a link back to a folder being walked is not
// entered again) and skips the excluded observer folders. A folder that
// cannot be listed adds nothing.
void collect_jsonl(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The project folder name for a working folder: every character that is
// not an ASCII letter or digit becomes one "-".
std::string project_dir_name(std::string_view cwd);

// Start-up fill of the store: every transcript modified in the last 12
// hours, plus the newest transcripts of each folder where agents run now
// (as many as agents run there). Files above 20 MiB are read from their last
// 128 KiB. Every record is applied exactly once even when a file grows while
// it is read. Files are read in parallel by `workers` threads (0: one per
// core), largest first; a file the store already follows is left to ingest.
void seed(Store& store, const std::filesystem::path& root, const Scan& live, uint64_t now_ms,
          unsigned workers = 0);
void seed(const StoreHandle& store, const std::filesystem::path& root, const Scan& live,
          uint64_t now_ms);

// Catches up after file-system events were lost: ingests every transcript
// below `root` that the store already follows or that was modified within
// the seed's 12-hour window. Older files nobody follows stay unread, as at
// start-up, instead of being read whole from their first byte; followed
// files that are gone leave the store. True when anything changed.
bool rescan(Store& store, const std::filesystem::path& root, uint64_t now_ms);

// Ingests the newest transcripts of every folder where agents run and
// fills a missing working folder of their main sessions from the process.
void reseed_live_dirs(Store& store, const Scan& live, const std::filesystem::path& root);

}  // namespace tinkerholt

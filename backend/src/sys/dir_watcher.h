#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "sys/result.h"

namespace tinkerholt::sys {

// What one wait of a recursive folder watcher produced.
struct WatchBatch {
    // Paths that were created, changed, removed or renamed, in event order.
    // When a folder appears, the files already inside it are listed too, so
    // nothing written before its watch existed is missed.
    std::vector<std::filesystem::path> paths;
    // Events were lost (the kernel queue overflowed); the caller must rescan
    // everything. Watches of folders created meanwhile are already added.
    bool overflow = false;
    // The watcher stopped (stop requested, the watched folder itself was
    // removed or moved away, or it can no longer deliver).
    bool ended = false;
};

// Watches a folder and every folder below it, present and future.
class DirWatcher {
public:
    virtual ~DirWatcher() = default;
    // Blocks until something happens below the folder or `stop` is requested.
    virtual WatchBatch next(std::stop_token stop) = 0;
};

// Blocks until `dir` exists as a folder (true) or `stop` is requested
// (false). While it is missing, the nearest existing folder above it is
// watched, so a folder created at any depth is noticed at once.
bool wait_for_dir(const std::filesystem::path& dir, std::stop_token stop);

// Folders for which `skip_dir` (given the folder's name) returns true are not
// watched, nor anything below them. A folder reached through several paths
// (folder links) is watched once, under the path not going through a link
// where there is one. A folder that could not be watched (no read access)
// is added when its attributes change. Fails, saying why, when the watcher
// cannot be created or the root folder cannot be watched.
Result<std::unique_ptr<DirWatcher>> make_dir_watcher(
    const std::filesystem::path& root,
    std::function<bool(const std::filesystem::path&)> skip_dir = {});

}  // namespace tinkerholt::sys

#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "sessions/session.h"
#include "sys/dir_watcher.h"

namespace tinkerholt {

// The watcher worker: ingests the files `watcher` names below `root` until
// it ends or `stop` is requested, and calls `changed` after each batch that
// applied anything. After lost events, every transcript is ingested again,
// which applies only what is new.
void run_watcher(std::stop_token stop, const std::filesystem::path& root, Store& store,
                 sys::DirWatcher& watcher, const std::function<void()>& changed);

// Follows the transcripts folder for as long as `stop` is not requested,
// through its absence: while `root` is missing, waits for it to appear, then
// seeds the store from it (as at start-up, with no agents known) and
// watches it; when it is removed or moved away, waits again. A folder that
// exists but cannot be watched is read again every few seconds instead.
// `seeded_under`: a watch the caller made on `root` before seeding the store
// from it (what was written since is in its events), or null to seed here.
void follow_root(std::stop_token stop, const std::filesystem::path& root, Store& store,
                 const std::function<void()>& changed,
                 std::unique_ptr<sys::DirWatcher> seeded_under);

// The watcher this system uses for the transcripts folder (observer folders
// skipped), or why the folder cannot be watched.
Result<std::unique_ptr<sys::DirWatcher>> make_transcript_watcher(const std::filesystem::path& root);

}  // namespace tinkerholt

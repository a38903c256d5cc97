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

// The watcher this system uses for the transcripts folder (observer folders
// skipped); nothing when the folder cannot be watched.
std::unique_ptr<sys::DirWatcher> make_transcript_watcher(const std::filesystem::path& root);

}  // namespace tinkerholt

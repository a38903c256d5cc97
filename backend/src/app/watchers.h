#pragma once

#include <filesystem>
#include <thread>

#include "fleet/publish.h"
#include "sessions/session.h"
#include "sys/dir_watcher.h"

namespace tinkerholt {

// Follows the transcripts folder `root` (waiting for it while it is missing)
// and nudges `fleet` after every change it ingests. `seeded_under`: a watch
// on `root` made before the store was seeded from it, or null to seed there.
std::jthread watch_transcripts(std::filesystem::path root, StoreHandle store, FleetWorker& fleet,
                               std::unique_ptr<sys::DirWatcher> seeded_under);

// Seeds the store from the transcripts folder under a watch made first, so
// nothing written meanwhile goes unseen; null when there is no folder or it
// cannot be watched (the watcher thread then seeds it itself).
std::unique_ptr<sys::DirWatcher> seed_under_watch(FleetPipeline& pipeline,
                                                  const std::filesystem::path& root);

// Nudges `fleet` whenever Claude Code's hooks append to their event log, so
// an agent's question is published as soon as a transcript change is. The
// log's folder is made here (closed to others) so it can be watched before
// the first event.
std::jthread watch_hook_log(LocalFleet& fleet);

}  // namespace tinkerholt

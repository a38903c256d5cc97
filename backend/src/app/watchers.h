#pragma once

#include <filesystem>
#include <thread>

#include "fleet/publish.h"
#include "sessions/session.h"

namespace tinkerholt {

// Follows the transcripts folder `root` (waiting for it while it is missing)
// and nudges `fleet` after every change it ingests. `seeded`: the store holds
// the folder as it is now.
std::jthread watch_transcripts(std::filesystem::path root, StoreHandle store, FleetWorker& fleet,
                               bool seeded);

// Nudges `fleet` whenever Claude Code's hooks append to their event log, so
// an agent's question is published as soon as a transcript change is. The
// log's folder is made here (closed to others) so it can be watched before
// the first event.
std::jthread watch_hook_log(FleetWorker& fleet);

}  // namespace tinkerholt

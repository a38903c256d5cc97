#pragma once

#include <filesystem>
#include <stop_token>

#include "sessions/session.h"

namespace tinkerholt {

// The watcher worker: follows every change below the transcripts folder and
// ingests the files named, until `stop` is requested. Returns at once when
// the folder cannot be watched (the live-folder refresh still keeps running
// agents current). After lost events, every transcript is ingested again,
// which applies only what is new.
void run_watcher(std::stop_token stop, std::filesystem::path root, StoreHandle store);

}  // namespace tinkerholt

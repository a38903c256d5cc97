#pragma once

#include <memory>
#include <thread>

#include "fleet/publish.h"
#include "sessions/session.h"
#include "shell/shell.h"

namespace tinkerholt {

// The background threads of the desktop app. Destroying this stops the ones
// that can be stopped; it must go before the Shell they publish through.
struct BackgroundWorkers {
    std::unique_ptr<FleetWorker> fleet;  // first: the watcher nudges it until it stops
    std::jthread watcher;
    std::jthread hook_events;  // nudges it too
    std::jthread usage;
};

// The tracking half of the setup hook, after the tray exists: when `inputs`
// name a transcript root, seeds the store and starts the fleet (ticking with
// `inputs`), watcher and usage workers in that order. Without a home folder
// nothing starts; a transcript folder that is missing, or removed later, is
// waited for by the watcher and seeded when it appears. The watcher nudges
// the fleet worker whenever it applied a change, and so does a new line in
// the hooks' event log.
// Runs on the UI thread; throws only when a thread cannot start.
void start_tracking(Shell& shell, const StoreHandle& store, const FleetInputs& inputs,
                    BackgroundWorkers& workers);

}  // namespace tinkerholt

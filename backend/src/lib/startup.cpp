#include "lib/startup.h"

#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sessions/watcher.h"
#include "usage/worker.h"

namespace tinkerholt {

void start_tracking(Shell& shell, const StoreHandle& store, BackgroundWorkers& workers) {
    // No home folder: the app still runs, with an empty village and no workers.
    auto root = projects_root();
    if (!root) return;

    // Synchronously, so the page's first refresh already sees every session.
    seed(store, *root);

    workers.watcher = std::jthread(run_watcher, *root, store);
    workers.fleet = std::make_unique<FleetWorker>(shell, store);
    workers.usage =
        start_usage_worker([&shell](const std::string& json) { shell.emit("usage-update", json); });
}

}  // namespace tinkerholt

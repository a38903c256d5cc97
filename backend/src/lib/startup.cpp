#include "lib/startup.h"

#include <filesystem>

#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sessions/watcher.h"
#include "sys/clock.h"
#include "usage/worker.h"

namespace tinkerholt {

void start_tracking(Shell& shell, const StoreHandle& store, BackgroundWorkers& workers) {
    // No home folder: the app still runs, with an empty village and no workers.
    auto root = projects_root();
    if (!root) return;

    // Synchronously, so the page's first refresh already sees every session.
    // A folder that does not exist yet is seeded by the watcher once it does.
    std::error_code ec;
    const bool present = std::filesystem::is_directory(*root, ec);
    if (present) seed(*store, *root, scan_agents(), sys::now_ms());

    FleetInputs inputs;
    inputs.root = *root;
    workers.fleet = std::make_unique<FleetWorker>(shell, store, std::move(inputs));
    workers.watcher = std::jthread(
        [root = *root, store, present, fleet = workers.fleet.get()](std::stop_token stop) {
            follow_root(
                stop, root, *store, [fleet] { fleet->nudge(); }, present);
        });
    workers.usage =
        start_usage_worker([&shell](const std::string& json) { shell.emit("usage-update", json); });
}

}  // namespace tinkerholt

#include "lib/startup.h"

#include <filesystem>

#include "hooks/event_log.h"
#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sessions/watcher.h"
#include "sys/clock.h"
#include "sys/dir_watcher.h"
#include "usage/worker.h"

namespace tinkerholt {

void start_tracking(Shell& shell, const StoreHandle& store, const FleetInputs& inputs,
                    BackgroundWorkers& workers) {
    // No home folder: the app still runs, with an empty village and no workers.
    const auto& root = inputs.root;
    if (!root) return;

    // Synchronously, so the page's first refresh already sees every session.
    // A folder that does not exist yet is seeded by the watcher once it does.
    std::error_code ec;
    const bool present = std::filesystem::is_directory(*root, ec);
    if (present) seed(*store, *root, scan_agents(), sys::now_ms());

    workers.fleet = std::make_unique<FleetWorker>(shell, store, inputs);
    workers.watcher = std::jthread(
        [root = *root, store, present, fleet = workers.fleet.get()](std::stop_token stop) {
            follow_root(
                stop, root, *store, [fleet] { fleet->nudge(); }, present);
        });
    // Claude Code's hooks append to their event log the moment an agent asks
    // for approval: that is published as soon as a transcript change is. The
    // folder is made here (closed to others) so it can be watched before the
    // first event; a log nobody writes costs one idle watch.
    workers.hook_events = std::jthread([fleet = workers.fleet.get()](std::stop_token stop) {
        auto dir = hooks::state_dir();
        if (!dir || !hooks::ensure_state_dir(*dir)) return;  // the 1 s tick still reads it
        auto watcher = sys::make_dir_watcher(*dir);
        if (!watcher) return;
        for (;;) {
            sys::WatchBatch batch = watcher->next(stop);
            if (batch.ended) return;
            if (batch.overflow || !batch.paths.empty()) fleet->nudge();
        }
    });
    workers.usage =
        start_usage_worker([&shell](const std::string& json) { shell.emit("usage-update", json); });
}

}  // namespace tinkerholt

#include "sessions/watcher.h"

#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sys/clock.h"
#include "sys/dir_watcher.h"

namespace tinkerholt {

void run_watcher(std::stop_token stop, std::filesystem::path root, StoreHandle store) {
    auto watcher = sys::make_dir_watcher(
        root, [](const std::filesystem::path& name) { return is_excluded_dir_name(name); });
    if (!watcher) return;
    for (;;) {
        sys::WatchBatch batch = watcher->next(stop);
        if (batch.ended) return;
        for (const auto& path : batch.paths) ingest(store, path);
        if (batch.overflow) rescan(store, root, sys::now_ms());
    }
}

}  // namespace tinkerholt

#include "sessions/watcher.h"

#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sys/clock.h"

namespace tinkerholt {

void run_watcher(std::stop_token stop, const std::filesystem::path& root, Store& store,
                 sys::DirWatcher& watcher, const std::function<void()>& changed) {
    for (;;) {
        sys::WatchBatch batch = watcher.next(stop);
        if (batch.ended) return;
        bool applied = false;
        for (const auto& path : batch.paths) applied |= ingest(store, path);
        if (batch.overflow) applied |= rescan(store, root, sys::now_ms());
        if (applied && changed) changed();
    }
}

std::unique_ptr<sys::DirWatcher> make_transcript_watcher(const std::filesystem::path& root) {
    return sys::make_dir_watcher(
        root, [](const std::filesystem::path& name) { return is_excluded_dir_name(name); });
}

}  // namespace tinkerholt

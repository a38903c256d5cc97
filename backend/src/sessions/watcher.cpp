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

void follow_root(std::stop_token stop, const std::filesystem::path& root, Store& store,
                 const std::function<void()>& changed, bool seeded) {
    while (sys::wait_for_dir(root, stop)) {
        // Watch before seeding: what is written in between is ingested from
        // the watcher's events, and ingesting applies each line once.
        auto watcher = make_transcript_watcher(root);
        if (!seeded) {
            seed(store, root, Scan{}, sys::now_ms());
            seeded = true;
            if (changed) changed();
        }
        if (!watcher) {
            // Present but not watchable (no read access, no inotify watches
            // left): read what changed now and then instead.
            if (sys::sleep_for(stop, std::chrono::seconds(5)) &&
                rescan(store, root, sys::now_ms()) && changed) {
                changed();
            }
            continue;
        }
        run_watcher(stop, root, store, *watcher, changed);
        seeded = false;  // removed or moved away: seeded again when back
    }
}

std::unique_ptr<sys::DirWatcher> make_transcript_watcher(const std::filesystem::path& root) {
    return sys::make_dir_watcher(
        root, [](const std::filesystem::path& name) { return is_excluded_dir_name(name); });
}

}  // namespace tinkerholt

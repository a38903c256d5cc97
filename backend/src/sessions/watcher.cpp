#include "sessions/watcher.h"

#include <sys/stat.h>

#include <cerrno>

#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sys/clock.h"

namespace tinkerholt {

void run_watcher(std::stop_token stop, const std::filesystem::path& root, Store& store,
                 sys::DirWatcher& watcher, const std::function<void()>& changed) {
    for (;;) {
        // The last batch before the end may still name files removed with
        // the folder.
        sys::WatchBatch batch = watcher.next(stop);
        bool applied = false;
        for (const auto& path : batch.paths) {
            applied |= ingest(store, path);
            // A folder removed or moved away takes its transcripts along.
            struct stat st {};
            if (!is_transcript_path(path) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                applied |= ingest_followed_below(store, path);
            }
        }
        if (batch.overflow) applied |= rescan(store, root, sys::now_ms());
        if (applied && changed) changed();
        if (batch.ended) return;
    }
}

void follow_root(std::stop_token stop, const std::filesystem::path& root, Store& store,
                 const std::function<void()>& changed,
                 std::unique_ptr<sys::DirWatcher> seeded_under) {
    bool seeded = seeded_under != nullptr;
    while (sys::wait_for_dir(root, stop)) {
        // Watch before seeding: what is written in between is ingested from
        // the watcher's events, and ingesting applies each line once.
        auto watcher = seeded_under
                           ? Result<std::unique_ptr<sys::DirWatcher>>(std::move(seeded_under))
                           : make_transcript_watcher(root);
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
        run_watcher(stop, root, store, **watcher, changed);
        if (stop.stop_requested()) return;
        // Removed or moved away: what went with it leaves the fleet now, and
        // the folder is seeded again when it is back.
        if (ingest_followed_below(store, root) && changed) changed();
        seeded = false;
    }
}

Result<std::unique_ptr<sys::DirWatcher>> make_transcript_watcher(
    const std::filesystem::path& root) {
    return sys::make_dir_watcher(
        root, [](const std::filesystem::path& name) { return is_excluded_dir_name(name); });
}

}  // namespace tinkerholt

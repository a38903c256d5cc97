#include "app/watchers.h"

#include "hooks/event_log.h"
#include "sessions/watcher.h"
#include "sys/dir_watcher.h"

namespace tinkerholt {

std::jthread watch_transcripts(std::filesystem::path root, StoreHandle store, FleetWorker& fleet,
                               std::unique_ptr<sys::DirWatcher> seeded_under) {
    return std::jthread([root = std::move(root), store = std::move(store), &fleet,
                         watch = std::move(seeded_under)](std::stop_token stop) mutable {
        follow_root(
            stop, root, *store, [&fleet] { fleet.nudge(); }, std::move(watch));
    });
}

std::unique_ptr<sys::DirWatcher> seed_under_watch(FleetPipeline& pipeline,
                                                  const std::filesystem::path& root) {
    auto watch = make_transcript_watcher(root);
    // Seeded even without a watch: the first look sees every session.
    const bool seeded = pipeline.seed();
    return seeded && watch ? std::move(*watch) : nullptr;
}

std::jthread watch_hook_log(LocalFleet& fleet) {
    // A log nobody writes costs one idle watch.
    return std::jthread([&fleet](std::stop_token stop) {
        auto dir = hooks::state_dir();
        if (!dir || !hooks::ensure_state_dir(*dir)) return;  // the 1 s tick still reads it
        auto watcher = sys::make_dir_watcher(*dir);
        if (!watcher) return;  // the 1 s tick still reads it
        for (;;) {
            sys::WatchBatch batch = (*watcher)->next(stop);
            if (batch.ended) return;
            if (batch.overflow || !batch.paths.empty()) fleet.nudge();
        }
    });
}

}  // namespace tinkerholt

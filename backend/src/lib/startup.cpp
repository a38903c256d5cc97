#include "lib/startup.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace tinkerholt {

namespace {

// Placeholder until the session core's projects_root lands: the transcript
// root is ~/.claude/projects, and there is none without a home folder.
std::optional<std::filesystem::path> transcript_root() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".claude" / "projects";
}

}  // namespace

void start_tracking(Shell& shell, const StoreHandle& store, BackgroundWorkers& workers) {
    auto root = transcript_root();
    if (!root) return;

    // 1. Seed the store synchronously, so the first publication is complete
    //    (placeholder until the session core's seed lands).

    // 2. The watcher worker (placeholder until the session core lands).

    // 3. The fleet worker.
    workers.fleet = std::make_unique<FleetWorker>(shell, store);

    // 4. The usage worker starts here.
}

}  // namespace tinkerholt

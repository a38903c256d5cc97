// Placeholder until the fleet core lands.
#include <mutex>

#include "fleet/live.h"
#include "fleet/snapshot.h"

namespace tinkerholt {

LiveClaude live_claude() { return {}; }

namespace {
std::mutex g_ever_mutex;
// Ids ever seen live, only touched under g_ever_mutex.
std::unordered_set<std::string> g_ever;
}  // namespace

void ever_live_add(const std::unordered_set<std::string>& ids) {
    std::lock_guard lock(g_ever_mutex);
    g_ever.insert(ids.begin(), ids.end());
}

std::unordered_set<std::string> ever_live_copy() {
    std::lock_guard lock(g_ever_mutex);
    // Returns a copy made under the lock, so callers read it unlocked.
    return g_ever;
}

std::vector<Session> snapshot(const StoreHandle& store) {
    std::vector<Session> out;
    // The store stays locked for the whole copy.
    std::lock_guard lock(store->mutex);
    for (const auto& [path, s] : store->sessions) {
        out.push_back(s);
        // Every copied session is reported idle, whatever its records say.
        out.back().state = "idle";
    }
    return out;
}

void sort_fleet(std::vector<Session>&) {}

}  // namespace tinkerholt

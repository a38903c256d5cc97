#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fleet/live.h"
#include "sessions/session.h"
#include "shell/shell.h"

namespace tinkerholt {

// Session id -> whether it was "waiting" at the last publication that used
// this memory. Each caller of emit_fleet owns one; entries are never removed.
using WaitingMemory = std::unordered_map<std::string, bool>;

// Takes one snapshot of the store.
using SnapshotFn = std::function<std::vector<Session>(const StoreHandle&)>;

// Publishes one snapshot: a notification for each session that has just
// turned "waiting" (by `memory`, updated in place), fleet order, the waiting
// count as tray title (cleared at 0) and "fleet-update". Never fails.
void publish_fleet(Shell& shell, std::vector<Session> sessions, WaitingMemory& memory);

// publish_fleet on a fresh snapshot of `store`.
void emit_fleet(Shell& shell, const StoreHandle& store, WaitingMemory& memory);

// The `refresh` command: publishes with an empty memory.
void refresh(Shell& shell, const StoreHandle& store);

// Which sessions purge_stale removes.
struct PurgeInput {
    LiveClaude scan;                            // a live scan taken now
    std::unordered_set<std::string> ever_live;  // copy of the ever-live set
    uint64_t now_ms = 0;
};

// A session never found live is dropped once it has been inactive this long.
inline constexpr uint64_t kPurgeAgeMs = 301'000;

// Removes, under the store lock, every session whose agent was seen live and
// is gone now, and every never-live session at least kPurgeAgeMs old, with its
// read offset. Returns the number removed.
size_t purge_sessions(Store& store, const PurgeInput& input);

// The `purge_stale` command: purges with a fresh live scan, then publishes
// with an empty memory.
void purge_stale(Shell& shell, const StoreHandle& store);

// The background publisher: one silent look to learn which sessions already
// wait, then emit_fleet every `interval` (a fixed sleep after each run) until
// stopped. The thread stops and joins when the object is destroyed.
class FleetWorker {
public:
    FleetWorker(Shell& shell, StoreHandle store, SnapshotFn take = {},
                std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~FleetWorker();
    FleetWorker(const FleetWorker&) = delete;
    FleetWorker& operator=(const FleetWorker&) = delete;

private:
    std::jthread m_thread;
};

}  // namespace tinkerholt

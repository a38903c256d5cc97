#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/agents.h"
#include "fleet/snapshot.h"
#include "hooks/feed.h"
#include "sessions/session.h"
#include "shell/shell.h"

namespace tinkerholt {

// Session id -> whether it was "waiting" at the last publication that used
// this memory. Each publisher owns one; entries are never removed.
using WaitingMemory = std::unordered_map<std::string, bool>;

// Publishes one snapshot: a notification for each session that has just
// turned "waiting" (by `memory`, updated in place), fleet order, the waiting
// count as tray title (cleared at 0) and "fleet-update". Never fails.
void publish_fleet(Shell& shell, const std::vector<Session>& sessions, WaitingMemory& memory);

// What the fleet pipeline reads besides the store. Copies share the hook
// feed.
struct FleetInputs {
    std::function<Scan()> scan = [] { return scan_agents(); };
    // Live folders are reseeded below it; none: no reseeding.
    std::optional<std::filesystem::path> root;
    std::function<uint64_t()> clock;  // empty: the system clock
    // What Claude Code's hooks reported, folded into every snapshot; none:
    // the transcripts alone decide.
    std::shared_ptr<hooks::HookFeed> hooks;
};

// This machine's inputs: its running agents, the transcript folder in the
// home folder and the hooks' event log in the state folder. An app makes
// them once and hands copies to all that ticks (the fleet worker, `refresh`,
// `purge_stale`), so every tick sees the same hook events.
FleetInputs machine_fleet_inputs();

// The fleet pipeline: turns the store, the running agents and the time into
// what the page, the tray and the notifications show.
class FleetPipeline {
public:
    FleetPipeline(Shell& shell, StoreHandle store, FleetInputs inputs);

    // One tick, in order: scan processes, reseed live folders, record ever
    // live, snapshot, publish. With `rescan` false the last scan is reused
    // (a transcript changed; the processes did not). With no `memory`
    // nothing is published: the view is returned only.
    FleetView tick(WaitingMemory* memory, bool rescan = true);

private:
    Shell& m_shell;
    StoreHandle m_store;
    FleetInputs m_inputs;
    std::optional<Scan> m_last_scan;
};

// The `refresh` command: one tick publishing with an empty memory.
void refresh(Shell& shell, const StoreHandle& store, const FleetInputs& inputs);

// Which sessions purge_stale removes.
struct PurgeInput {
    Scan scan;                                  // a live scan taken now
    std::unordered_set<std::string> ever_live;  // copy of the ever-live set
    uint64_t now_ms = 0;
};

// A session never found live is dropped once it has been inactive this long.
inline constexpr uint64_t kPurgeAgeMs = 301'000;

// Removes every session whose agent was seen live and is gone now, and every
// never-live session at least kPurgeAgeMs old, with its read offset. Returns
// the number removed.
size_t purge_sessions(Store& store, const PurgeInput& input);

// The `purge_stale` command: purges with a fresh live scan, then publishes
// with an empty memory.
void purge_stale(Shell& shell, const StoreHandle& store, const FleetInputs& inputs);

// The background publisher: one silent look to learn which sessions already
// wait, taken before the constructor returns (so a session that turns waiting
// after that is announced, however soon), then a tick every `interval`, and
// one `debounce` after a nudge (nudges within it share that tick), until
// stopped. The thread stops and
// joins when the object is destroyed.
class FleetWorker {
public:
    struct Timing {
        std::chrono::milliseconds interval{1000};
        std::chrono::milliseconds debounce{50};
    };

    FleetWorker(Shell& shell, StoreHandle store, FleetInputs inputs, Timing timing);
    FleetWorker(Shell& shell, StoreHandle store, FleetInputs inputs)
        : FleetWorker(shell, std::move(store), std::move(inputs), Timing{}) {}
    ~FleetWorker();
    FleetWorker(const FleetWorker&) = delete;
    FleetWorker& operator=(const FleetWorker&) = delete;

    // The store changed: publish soon. Any thread.
    void nudge();

private:
    void run(std::stop_token stop);

    FleetPipeline m_pipeline;
    Timing m_timing;
    WaitingMemory m_memory;  // the worker thread's once started
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_nudged = false;
    std::jthread m_thread;  // last: started once the rest exists
};

}  // namespace tinkerholt

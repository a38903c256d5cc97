#include "fleet/publish.h"

#include <condition_variable>
#include <mutex>

#include "fleet/snapshot.h"
#include "shell/lang.h"
#include "sys/clock.h"

namespace tinkerholt {

namespace {

void notify_waiting(Shell& shell, const Session& s) {
    std::string name = s.project.empty() ? tr("エージェント", "An agent") : s.project;
    std::string title = tr("🔔 入力待ち", "🔔 Your turn");
    std::string body = name + tr(" が手を止めて待っています", " is waiting for you");
    std::string focus = s.is_subagent && !s.parent.empty() ? s.parent : s.session_id;
    shell.notify(std::move(title), std::move(body), NotifyTarget{focus, s.cwd});
}

}  // namespace

void publish_fleet(Shell& shell, std::vector<Session> sessions, WaitingMemory& memory) {
    for (const Session& s : sessions) {
        bool waiting = s.state == "waiting";
        auto it = memory.find(s.session_id);
        bool was_waiting = it != memory.end() && it->second;
        if (waiting && !was_waiting) notify_waiting(shell, s);
        memory[s.session_id] = waiting;
    }

    sort_fleet(sessions);

    size_t count = 0;
    for (const Session& s : sessions) count += s.state == "waiting";
    shell.set_tray_title(count > 0 ? std::optional(std::to_string(count)) : std::nullopt);

    shell.emit("fleet-update", sessions_json(sessions));
}

void emit_fleet(Shell& shell, const StoreHandle& store, WaitingMemory& memory) {
    publish_fleet(shell, snapshot(store), memory);
}

void refresh(Shell& shell, const StoreHandle& store) {
    WaitingMemory memory;
    emit_fleet(shell, store, memory);
}

size_t purge_sessions(Store& store, const PurgeInput& in) {
    std::lock_guard lock(store.mutex);
    std::vector<std::filesystem::path> doomed;
    for (const auto& [path, s] : store.sessions) {
        const std::string& key = s.is_subagent ? s.parent : s.session_id;
        uint64_t age = in.now_ms > s.last_ms ? in.now_ms - s.last_ms : 0;
        bool remove;
        if (in.ever_live.contains(key)) {
            bool live_by_id = in.scan.session_ids.contains(key);
            bool live_by_folder = !s.cwd.empty() && in.scan.cwd_counts.contains(s.cwd);
            remove = !live_by_id && !live_by_folder;
        } else {
            remove = age >= kPurgeAgeMs;
        }
        if (remove) doomed.push_back(path);
    }
    for (const auto& path : doomed) {
        store.sessions.erase(path);
        store.offsets.erase(path);
    }
    return doomed.size();
}

void purge_stale(Shell& shell, const StoreHandle& store) {
    PurgeInput in;
    in.now_ms = sys::now_ms();
    in.scan = live_claude();
    in.ever_live = ever_live_copy();
    purge_sessions(*store, in);
    refresh(shell, store);
}

FleetWorker::FleetWorker(Shell& shell, StoreHandle store, SnapshotFn take,
                         std::chrono::milliseconds interval) {
    if (!take) take = [](const StoreHandle& s) { return snapshot(s); };
    m_thread = std::jthread(
        [&shell, store = std::move(store), take = std::move(take), interval](std::stop_token stop) {
            WaitingMemory memory;
            for (const Session& s : take(store)) memory[s.session_id] = s.state == "waiting";

            std::mutex mutex;
            std::condition_variable_any wake;
            while (true) {
                {
                    // A fixed sleep that a stop request cuts short.
                    std::unique_lock lock(mutex);
                    wake.wait_for(lock, stop, interval, [] { return false; });
                }
                if (stop.stop_requested()) return;
                publish_fleet(shell, take(store), memory);
            }
        });
}

FleetWorker::~FleetWorker() = default;

}  // namespace tinkerholt

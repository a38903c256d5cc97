#include "fleet/publish.h"

#include <condition_variable>
#include <mutex>

#include "fleet/snapshot.h"
#include "hooks/event_log.h"
#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "shell/lang.h"
#include "sys/clock.h"

namespace tinkerholt {

namespace {

// What follows the name in the body: the reason when the hooks told it.
std::string waiting_body_tail(const Session& s) {
    if (s.waiting_for == "approval") {
        if (s.tool.empty()) return tr(" が許可を待っています", " wants your approval");
        return tr(" が " + s.tool + " の実行許可を待っています", " wants to run " + s.tool);
    }
    if (s.waiting_for == "question") return tr(" が質問しています", " has a question for you");
    if (s.waiting_for == "plan")
        return tr(" がプランの確認を待っています", " has a plan for you to review");
    return tr(" が手を止めて待っています", " is waiting for you");
}

void notify_waiting(Shell& shell, const Session& s) {
    std::string name = s.project.empty() ? tr("エージェント", "An agent") : s.project;
    std::string title = tr("🔔 入力待ち", "🔔 Your turn");
    std::string body = name + waiting_body_tail(s);
    std::string focus = s.is_subagent && !s.parent.empty() ? s.parent : s.session_id;
    shell.notify(std::move(title), std::move(body), NotifyTarget{focus, s.cwd});
}

}  // namespace

void publish_fleet(Shell& shell, const std::vector<Session>& sessions, WaitingMemory& memory) {
    for (const Session& s : sessions) {
        bool waiting = s.state == State::Waiting;
        auto it = memory.find(s.session_id);
        bool was_waiting = it != memory.end() && it->second;
        if (waiting && !was_waiting) notify_waiting(shell, s);
        memory[s.session_id] = waiting;
    }

    size_t count = 0;
    for (const Session& s : sessions) count += s.state == State::Waiting;
    shell.set_tray_title(count > 0 ? std::optional(std::to_string(count)) : std::nullopt);

    shell.emit("fleet-update", sessions_json_of(fleet_order(sessions)));
}

FleetPipeline::FleetPipeline(Shell& shell, StoreHandle store, FleetInputs inputs)
    : m_shell(shell), m_store(std::move(store)), m_inputs(std::move(inputs)) {
    if (!m_inputs.scan) m_inputs.scan = [] { return Scan{}; };
    if (!m_inputs.clock) m_inputs.clock = [] { return sys::now_ms(); };
}

FleetView FleetPipeline::tick(WaitingMemory* memory, bool rescan) {
    Store& store = *m_store;
    EverLive& ever = store.ever_live();

    if (rescan || !m_last_scan) m_last_scan = m_inputs.scan();  // scan processes
    const Scan& scan = *m_last_scan;
    if (rescan && m_inputs.root) reseed_live_dirs(store, scan, *m_inputs.root);  // reseed
    ever.record(scan.session_ids);                                               // record ever live
    const uint64_t now = m_inputs.clock();
    FleetView view = snapshot(store, scan, ever, now);  // snapshot
    ever.record(view.live_keys);  // agents known by their folder only count as seen too
    if (m_inputs.hooks) m_inputs.hooks->apply(view.sessions, now);  // what the hooks said
    if (memory) publish_fleet(m_shell, view.sessions, *memory);     // publish
    return view;
}

FleetInputs machine_fleet_inputs() {
    FleetInputs inputs;
    inputs.root = projects_root();
    inputs.hooks = std::make_shared<hooks::HookFeed>(hooks::state_dir());
    return inputs;
}

void refresh(Shell& shell, const StoreHandle& store, const FleetInputs& inputs) {
    WaitingMemory memory;
    FleetPipeline(shell, store, inputs).tick(&memory);
}

size_t purge_sessions(Store& store, const PurgeInput& in) {
    return store.remove_if([&](const std::filesystem::path&, const Session& s) {
        const std::string& key = s.is_subagent ? s.parent : s.session_id;
        uint64_t age = in.now_ms > s.last_ms ? in.now_ms - s.last_ms : 0;
        if (in.ever_live.contains(key)) {
            bool live_by_id = in.scan.session_ids.contains(key);
            bool live_by_folder = !s.cwd.empty() && in.scan.cwd_counts.contains(s.cwd);
            return !live_by_id && !live_by_folder;
        }
        return age >= kPurgeAgeMs;
    });
}

void purge_stale(Shell& shell, const StoreHandle& store, const FleetInputs& inputs) {
    PurgeInput in;
    in.now_ms = inputs.clock ? inputs.clock() : sys::now_ms();
    in.scan = inputs.scan ? inputs.scan() : Scan{};
    in.ever_live = store->ever_live().ids();
    purge_sessions(*store, in);
    refresh(shell, store, inputs);
}

FleetWorker::FleetWorker(Shell& shell, StoreHandle store, FleetInputs inputs, Timing timing)
    : m_pipeline(shell, std::move(store), std::move(inputs)), m_timing(timing) {
    for (const Session& s : m_pipeline.tick(nullptr).sessions) {
        m_memory[s.session_id] = s.state == State::Waiting;
    }
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

FleetWorker::~FleetWorker() {
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
}

void FleetWorker::nudge() {
    {
        std::lock_guard lock(m_mutex);
        m_nudged = true;
    }
    m_wake.notify_one();
}

void FleetWorker::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + m_timing.interval;
    while (!stop.stop_requested()) {
        bool nudged;
        {
            std::unique_lock lock(m_mutex);
            // Sleeps until the next tick, a nudge or a stop request.
            nudged = m_wake.wait_until(lock, stop, due, [&] { return m_nudged; });
            if (stop.stop_requested()) return;
        }
        if (nudged) {
            // Lines come in bursts: let the rest of this one arrive, so it
            // makes one publication.
            if (!sys::sleep_for(stop, m_timing.debounce)) return;
            std::lock_guard lock(m_mutex);
            m_nudged = false;
        }
        const bool on_time = Clock::now() >= due;
        m_pipeline.tick(&m_memory, on_time);
        if (on_time) due = Clock::now() + m_timing.interval;
    }
}

}  // namespace tinkerholt

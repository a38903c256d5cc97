/*
 * Turns the store, process scans and side feeds into the published list of sessions, and runs that
 * work on a background thread. FleetPipeline::compute scans, reseeds, snapshots, then layers
 * hooks, status line, registry, pane titles and pending prompts onto the sessions, sorts them, and
 * keeps the waiting ones for waiting(). FleetWorker publishes a first list when built, then
 * recomputes on a timer, on nudges, and on refresh requests, which may also purge finished
 * sessions. LocalFleet fans nudges and refreshes out to its workers and joins their purge counts.
 */
#include "fleet/publish.h"

#include <condition_variable>
#include <mutex>

#include "fleet/registry_states.h"
#include "fleet/snapshot.h"
#include "hooks/event_log.h"
#include "sessions/agent_records.h"
#include "sessions/ingest.h"
#include "sessions/seed.h"
#include "sys/clock.h"
#include "sys/setting.h"

namespace tinkerholt {

FleetPipeline::FleetPipeline(StoreHandle store, FleetInputs inputs)
    : m_store(std::move(store)), m_inputs(std::move(inputs)) {
    // Missing scan and clock callbacks get defaults: an empty scan and the system clock.
    if (!m_inputs.scan) m_inputs.scan = [] { return Scan{}; };
    if (!m_inputs.clock) m_inputs.clock = [] { return sys::now_ms(); };
    if (m_inputs.cleared) m_store->set_cleared(m_inputs.cleared);
}

const Scan& FleetPipeline::scan(bool rescan) {
    // The scan is cached. Only a rescan or the first call runs the process scan.
    if (rescan || !m_last_scan) m_last_scan = m_inputs.scan();
    return *m_last_scan;
}

bool FleetPipeline::seed() {
    std::error_code ec;
    // Without a root that is a directory, nothing is seeded and the caller sees false.
    if (!m_inputs.root || !std::filesystem::is_directory(*m_inputs.root, ec)) return false;
    tinkerholt::seed(*m_store, *m_inputs.root, scan(true), m_inputs.clock());
    return true;
}

std::vector<Session> FleetPipeline::compute(bool rescan) {
    Store& store = *m_store;
    EverLive& ever = store.ever_live();

    const std::vector<RegistryEntry> registry =
        m_inputs.registry ? m_inputs.registry() : std::vector<RegistryEntry>{};
    // The returned reference may point at m_registry_scan, so it holds only until the next
    // with_registry call.
    const Scan& live = with_registry(scan(rescan), registry);  // scan processes
    // Claude Code's live folders are read again; the other agents' files are
    // found where they are written.
    if (rescan && m_inputs.root && m_inputs.agent == kAgentClaude)
        reseed_live_dirs(store, live, *m_inputs.root);  // reseed
    if (m_inputs.fill_folders) m_inputs.fill_folders(store);
    // Ids are recorded before the snapshot, so the snapshot already counts this scan's sessions as
    // ever live.
    ever.record(live.session_ids);  // record ever live
    const uint64_t now = m_inputs.clock();
    FleetView view = snapshot(store, live, ever, now);  // snapshot
    ever.record(view.live_keys);  // agents known by their folder only count as seen too
    // Each of these steps sees the states set by the steps before it, so their order decides which
    // source speaks last.
    if (m_inputs.hooks) m_inputs.hooks->apply(view.sessions, now);         // what the hooks said
    if (m_inputs.status_line) m_inputs.status_line->apply(view.sessions);  // and the status line
    apply_registry(view.sessions, registry, now);  // Claude Code's own word on its live sessions
    if (m_inputs.pane_titles)
        m_inputs.pane_titles->apply(view.sessions, live);  // "Action Required"
    if (m_inputs.answers) {  // the prompts still asked, on their sessions
        // A prompt is checked against the hooks: the predicate reports whether the session moved
        // on after the prompt's time, and is false without hooks.
        m_inputs.answers->apply(view.sessions, [this](const hooks::PermissionAsk& a, uint64_t ms) {
            return m_inputs.hooks && m_inputs.hooks->moved_on(a.session_id, a.agent_id, ms);
        });
    }
    settle_question_texts(view.sessions);
    if (m_inputs.terminals) m_inputs.terminals(view.sessions, registry);
    // Sorted after every state change, so the published order reflects the final states.
    sort_fleet(view.sessions);
    {
        // What a reply or a choice typed from the village is checked against.
        std::unordered_map<std::string, Session> waiting;
        for (const Session& s : view.sessions) {
            if (!s.is_subagent && s.state == State::Waiting) waiting.emplace(s.session_id, s);
        }
        std::lock_guard lock(m_waiting_mutex);
        // Swapped under the lock, so waiting() on another thread sees the whole old map or the
        // whole new one.
        m_waiting.swap(waiting);
    }
    return std::move(view.sessions);
}

// Returns a copy, which stays valid after the next compute replaces the map.
std::optional<Session> FleetPipeline::waiting(std::string_view id) const {
    std::lock_guard lock(m_waiting_mutex);
    auto it = m_waiting.find(std::string(id));
    if (it == m_waiting.end()) return std::nullopt;
    return it->second;
}

const Scan& FleetPipeline::with_registry(const Scan& scan, const std::vector<RegistryEntry>& live) {
    if (live.empty()) return scan;
    // A process Claude Code names is live by its session id, whatever its
    // command line says.
    m_registry_scan = scan;
    // m_registry_scan is rebuilt from the scan on every call, so ids from an older registry do not
    // linger.
    for (const RegistryEntry& e : live) m_registry_scan.session_ids.insert(e.session_id);
    return m_registry_scan;
}

size_t FleetPipeline::purge() {
    PurgeInput in;
    // A purge always uses a fresh scan, never the cached one.
    in.scan = scan(true);
    in.now_ms = m_inputs.clock();
    in.ever_live = m_store->ever_live().ids();
    std::vector<std::filesystem::path> removed;
    const size_t count = purge_sessions(*m_store, in, &removed);
    // The removed transcript paths are remembered only when the store has a cleared list.
    if (auto cleared = m_store->cleared()) cleared->remember(*m_store, removed, in.now_ms);
    return count;
}

FleetInputs machine_fleet_inputs() {
    FleetInputs inputs;
    inputs.root = projects_root();
    inputs.hooks = std::make_shared<hooks::HookFeed>(hooks::state_dir());
    inputs.status_line = std::make_shared<hooks::StatusLineFeed>(hooks::state_dir());
    // The cleared list exists only when there is a state folder. Hooks and status line get the
    // folder's optional either way.
    if (auto dir = hooks::state_dir())
        inputs.cleared = std::make_shared<ClearedTranscripts>(*dir / "cleared.json");
    if (inputs.root) {
        // Beside the transcripts: ~/.claude/sessions.
        auto registry = std::make_shared<SessionRegistry>(inputs.root->parent_path() / "sessions");
        inputs.registry = [registry] { return registry->live(); };
    }
    return inputs;
}

// Builds Codex and Gemini CLI inputs, each with its own process scan and pane-title check. A root
// is set only when that agent's home is known, and Gemini's folder filling only with a home
// directory.
std::vector<FleetInputs> other_agents_fleet_inputs() {
    std::vector<FleetInputs> all;
    FleetInputs codex;
    codex.agent = kAgentCodex;
    codex.scan = [] { return scan_codex(*sys::make_default_process_lister()); };
    if (auto dir = codex_home()) codex.root = *dir / "sessions";
    codex.pane_titles = std::make_shared<PaneTitles>();
    all.push_back(std::move(codex));

    FleetInputs gemini;
    gemini.agent = kAgentGemini;
    gemini.scan = [] { return scan_gemini(*sys::make_default_process_lister()); };
    if (auto home = sys::home_dir()) {
        gemini.root = *home / ".gemini" / "tmp";
        auto folders = std::make_shared<GeminiFolders>(*gemini.root);
        gemini.fill_folders = [folders](Store& store) { folders->fill(store); };
    }
    gemini.pane_titles = std::make_shared<PaneTitles>();
    all.push_back(std::move(gemini));
    return all;
}

size_t purge_sessions(Store& store, const PurgeInput& in,
                      std::vector<std::filesystem::path>* removed) {
    // A session is finished by the rule for its key: a subagent goes by its parent's id.
    auto finished = [&](const Session& s) {
        const std::string& key = s.is_subagent ? s.parent : s.session_id;
        // A last time in the future gives age 0.
        uint64_t age = in.now_ms > s.last_ms ? in.now_ms - s.last_ms : 0;
        if (in.ever_live.contains(key)) {
            bool live_by_id = in.scan.session_ids.contains(key);
            bool live_by_folder = !s.cwd.empty() && in.scan.cwd_counts.contains(s.cwd);
            // A session once seen live is removed as soon as neither its id nor its folder is
            // live, whatever its age.
            return !live_by_id && !live_by_folder;
        }
        // A session never seen live is removed only by age, once it reaches kPurgeAgeMs.
        return age >= kPurgeAgeMs;
    };
    return store.remove_if([&](const std::filesystem::path& path, const Session& s) {
        const bool gone = finished(s);
        if (gone && removed) removed->push_back(path);
        return gone;
    });
}

FleetWorker::FleetWorker(FleetPublisher::Source& source, StoreHandle store, FleetInputs inputs,
                         Timing timing)
    : m_source(source), m_pipeline(std::move(store), std::move(inputs)), m_timing(timing) {
    start();
}

FleetWorker::FleetWorker(FleetSink& sink, StoreHandle store, FleetInputs inputs, Timing timing)
    : m_own_publisher(std::make_unique<FleetPublisher>(sink)),
      m_own_source(m_own_publisher->add_source(this_machines_claude())),
      m_source(*m_own_source),
      m_pipeline(std::move(store), std::move(inputs)),
      m_timing(timing) {
    start();
}

void FleetWorker::start() {
    // The first list is published on the calling thread, before the worker thread starts.
    m_source.publish(m_pipeline.compute());  // a first list: it announces nothing
    m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

FleetWorker::~FleetWorker() { stop(); }

void FleetWorker::stop() {
    // Stop is requested first, so the wait in run() wakes up and join() returns.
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

void FleetWorker::refresh(Purge purge, std::function<void(size_t)> done) {
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({purge, std::move(done)});
    }
    m_wake.notify_one();
}

void FleetWorker::serve(std::vector<Request> requests) {
    size_t removed = 0;
    for (const Request& r : requests) {
        // One purge serves the whole batch, however many requests ask for it, and every callback
        // gets the same count.
        if (r.purge == Purge::Yes) {
            removed = m_pipeline.purge();
            break;
        }
    }
    // Every session waiting now is announced again, as asked, and published
    // before the answer goes.
    m_source.publish(m_pipeline.compute(), Announce::Everything);
    for (const Request& r : requests) {
        if (!r.done) continue;
        try {
            // A throwing callback does not stop the others or the worker thread.
            r.done(removed);
        } catch (...) {
        }
    }
}

void FleetWorker::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + m_timing.interval;
    while (!stop.stop_requested()) {
        bool nudged;
        std::vector<Request> requests;
        {
            std::unique_lock lock(m_mutex);
            // Sleeps until the next look, a nudge, a request or a stop.
            m_wake.wait_until(lock, stop, due, [&] { return m_nudged || !m_requests.empty(); });
            if (stop.stop_requested()) return;
            nudged = m_nudged;
            requests.swap(m_requests);
        }
        // Requests take precedence over a pending nudge. Their publication covers the nudge and
        // restarts the interval.
        if (!requests.empty()) {
            {
                std::lock_guard lock(m_mutex);
                m_nudged = false;
            }
            serve(std::move(requests));
            due = Clock::now() + m_timing.interval;
            continue;
        }
        if (nudged) {
            // Lines come in bursts: let the rest of this one arrive, so it
            // makes one publication.
            if (!sys::sleep_for(stop, m_timing.debounce)) return;
            std::lock_guard lock(m_mutex);
            m_nudged = false;
        }
        // A nudge before `due` recomputes from the cached scan. Only an on-time look rescans the
        // processes and moves `due` on.
        const bool on_time = Clock::now() >= due;
        m_source.publish(m_pipeline.compute(on_time));
        if (on_time) due = Clock::now() + m_timing.interval;
    }
}

void LocalFleet::nudge() {
    for (FleetWorker* w : m_workers) w->nudge();
}

void LocalFleet::refresh(FleetWorker::Purge purge, std::function<void(size_t)> done) {
    // Shared by every worker's callback. `left` counts the workers still to answer, and `removed`
    // sums their counts.
    struct Count {
        std::mutex mutex;
        size_t left = 0;
        size_t removed = 0;
        std::function<void(size_t)> done;
    };
    auto count = std::make_shared<Count>();
    count->left = m_workers.size();
    count->done = std::move(done);
    // With no workers, `done` is called at once with 0.
    if (m_workers.empty() && count->done) count->done(0);
    for (FleetWorker* w : m_workers) {
        w->refresh(purge, [count](size_t removed) {
            std::function<void(size_t)> fn;
            size_t total = 0;
            {
                std::lock_guard lock(count->mutex);
                count->removed += removed;
                // Only the last worker to answer goes on. With two workers removing 3 and 1,
                // `done` gets 4 once.
                if (--count->left > 0) return;
                // Moved out under the lock and called outside it, so it runs once and no callback
                // runs while the lock is held.
                fn = std::move(count->done);
                total = count->removed;
            }
            if (fn) fn(total);
        });
    }
}

}  // namespace tinkerholt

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
#include "agents/registry.h"
#include "fleet/pane_titles.h"
#include "fleet/publisher.h"
#include "fleet/snapshot.h"
#include "hooks/answers.h"
#include "hooks/feed.h"
#include "hooks/statusline.h"
#include "sessions/cleared.h"
#include "sessions/session.h"

namespace tinkerholt {

// What the fleet computation reads besides the store. Copies share the hook
// feed.
struct FleetInputs {
    // The kind of agent whose sessions these are: its files, processes and
    // rules.
    std::string agent = std::string(kAgentClaude);
    std::function<Scan()> scan = [] { return scan_agents(); };
    // Live folders are reseeded below it; none: no reseeding.
    std::optional<std::filesystem::path> root;
    std::function<uint64_t()> clock;  // empty: the system clock
    // What Claude Code's hooks reported, folded into every look; none: the
    // transcripts alone decide.
    std::shared_ptr<hooks::HookFeed> hooks;
    // The permission prompts waiting for the village's answer, shown on
    // their sessions and settled by every look; none: nothing is answered.
    std::shared_ptr<hooks::AnswerBroker> answers;
    // What Claude Code's status line reported of each session's context;
    // none: the transcripts alone tell.
    std::shared_ptr<hooks::StatusLineFeed> status_line;
    // The transcripts the user cleared, remembered across restarts; the
    // pipeline hands it to its store. None: a clearing lasts this run only.
    std::shared_ptr<ClearedTranscripts> cleared;
    // Claude Code's own registry of its live sessions, read at every look;
    // none: the processes, transcripts and hooks alone tell.
    std::function<std::vector<RegistryEntry>()> registry;
    // Fills the working folders that the kind's files do not name, in the
    // store, before each look; none: they name them.
    std::function<void(Store&)> fill_folders;
    // What the tmux panes of the kind's agents say while they ask; none:
    // nothing is read.
    std::shared_ptr<PaneTitles> pane_titles;
    // Marks each session the village may type a reply or a choice into with
    // its terminal (`terminal`), given the registry's live sessions; none:
    // nothing is typed.
    std::function<void(std::vector<Session>&, const std::vector<RegistryEntry>&)> terminals;
};

// This machine's inputs: its running agents, the transcript folder in the
// home folder, Claude Code's registry beside it, and the hooks' event log
// and status-line figures in the state folder.
FleetInputs machine_fleet_inputs();

// The inputs of this machine's other agents: Codex CLI (its rollouts under
// $CODEX_HOME/sessions, by default ~/.codex/sessions) and Gemini CLI (its
// chats under ~/.gemini/tmp), each with its processes and its panes; the
// hooks' events are the ones of `claude`'s inputs.
std::vector<FleetInputs> other_agents_fleet_inputs();

// The fleet computation: turns the store, the running agents, the hooks'
// events and the time into the list that the page, the tray, `status` and
// other machines see. It publishes nothing itself.
class FleetPipeline {
public:
    FleetPipeline(StoreHandle store, FleetInputs inputs);

    // Reads every transcript below the root into the store, as at start-up.
    // False, doing nothing, when there is no root or it is not a folder yet.
    bool seed();

    // One look, in order: scan processes (and read Claude Code's registry),
    // reseed live folders, record ever live, snapshot, fold in the hooks'
    // events and the registry's word. With `rescan` false the last scan is
    // reused (a transcript changed; the processes did not).
    // The sessions in fleet order.
    std::vector<Session> compute(bool rescan = true);

    // Removes the finished sessions (see purge_sessions) by a fresh scan,
    // and remembers their transcripts as cleared. Returns how many.
    size_t purge();

    // The main session `id` as the last look showed it, if it waited for the
    // user then. Any thread.
    std::optional<Session> waiting(std::string_view id) const;

    const StoreHandle& store() const { return m_store; }

private:
    const Scan& scan(bool rescan);
    // The scan with the registry's live sessions added to it.
    const Scan& with_registry(const Scan& scan, const std::vector<RegistryEntry>& live);

    StoreHandle m_store;
    FleetInputs m_inputs;
    std::optional<Scan> m_last_scan;
    Scan m_registry_scan;
    mutable std::mutex m_waiting_mutex;
    std::unordered_map<std::string, Session> m_waiting;  // of the last look
};

// Which sessions purge_sessions removes.
struct PurgeInput {
    Scan scan;                                  // a live scan taken now
    std::unordered_set<std::string> ever_live;  // copy of the ever-live set
    uint64_t now_ms = 0;
};

// A session never found live is dropped once it has been inactive this long.
inline constexpr uint64_t kPurgeAgeMs = 301'000;

// Removes every session whose agent was seen live and is gone now, and every
// never-live session at least kPurgeAgeMs old, with its read offset. Returns
// the number removed; `removed`, when given, receives their paths.
size_t purge_sessions(Store& store, const PurgeInput& input,
                      std::vector<std::filesystem::path>* removed = nullptr);

// This machine's Claude Code pipeline as a source of the fleet: a look
// (FleetPipeline::compute) whenever the store changes and every second,
// handed to its publisher's source. Its first look is taken and published
// before the constructor returns, announcing nothing (what already waits at
// start is not news, and a session that turns waiting after it is
// announced, however soon); then a look every `interval`, and one
// `debounce` after a nudge (nudges within it share that look), until
// stopped. The page's `refresh` and `purge_stale` are served here too, so
// they never scan on the thread that asked. The thread stops and joins when
// the object is destroyed.
class FleetWorker {
public:
    struct Timing {
        std::chrono::milliseconds interval{1000};
        std::chrono::milliseconds debounce{50};
    };

    FleetWorker(FleetPublisher::Source& source, StoreHandle store, FleetInputs inputs,
                Timing timing);
    FleetWorker(FleetPublisher::Source& source, StoreHandle store, FleetInputs inputs)
        : FleetWorker(source, std::move(store), std::move(inputs), Timing{}) {}
    // Publishes to `sink` through a publisher of its own, with this
    // machine's sessions alone.
    FleetWorker(FleetSink& sink, StoreHandle store, FleetInputs inputs, Timing timing);
    FleetWorker(FleetSink& sink, StoreHandle store, FleetInputs inputs)
        : FleetWorker(sink, std::move(store), std::move(inputs), Timing{}) {}
    ~FleetWorker();
    FleetWorker(const FleetWorker&) = delete;
    FleetWorker& operator=(const FleetWorker&) = delete;

    // The store changed: publish soon. Any thread.
    void nudge();

    // Publishes at once with a fresh scan, announcing every session waiting
    // then; with `purge`, removes the finished sessions first. `done` gets
    // the number removed, on the worker thread, once published. Requests
    // that wait together share one publication. Any thread.
    enum class Purge { No, Yes };
    void refresh(Purge purge, std::function<void(size_t removed)> done);

    // Stops the thread; requests not served yet are dropped unanswered.
    void stop();

    // See FleetPipeline::waiting. Any thread.
    std::optional<Session> waiting(std::string_view id) const { return m_pipeline.waiting(id); }

private:
    struct Request {
        Purge purge;
        std::function<void(size_t)> done;
    };
    void start();
    void run(std::stop_token stop);
    void serve(std::vector<Request> requests);

    // The publisher and source of a worker that has its own.
    std::unique_ptr<FleetPublisher> m_own_publisher;
    std::unique_ptr<FleetPublisher::Source> m_own_source;
    FleetPublisher::Source& m_source;
    FleetPipeline m_pipeline;
    Timing m_timing;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_nudged = false;
    std::vector<Request> m_requests;
    std::jthread m_thread;  // last: started once the rest exists
};

// This machine's fleet workers, one per kind of agent, as one: a nudge or a
// refresh goes to each, and a refresh is answered once each has published.
class LocalFleet {
public:
    void add(FleetWorker& worker) { m_workers.push_back(&worker); }
    // Any thread.
    void nudge();
    // `done` gets the number of sessions every worker removed, once.
    void refresh(FleetWorker::Purge purge, std::function<void(size_t removed)> done);
    // The session `id` of any kind as last published, while it waits.
    std::optional<Session> waiting(std::string_view id) const {
        for (const FleetWorker* w : m_workers)
            if (auto s = w->waiting(id)) return s;
        return std::nullopt;
    }

private:
    std::vector<FleetWorker*> m_workers;
};

}  // namespace tinkerholt

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/publish.h"
#include "ports/lang.h"
#include "ports/sink.h"
#include "remote/feed_protocol.h"
#include "remote/hosts_file.h"

namespace tinkerholt::remote {

enum class HostState { Connecting, Connected, Failed };

// "connecting", "connected", "failed".
std::string_view host_state_name(HostState state);

// One host as the page's hosts strip and GET /api/hosts show it.
struct HostStatus {
    std::string host;
    HostState state = HostState::Connecting;
    Bilingual error;       // why it failed, or the last failure while it connects again
    size_t sessions = 0;   // its villagers on show (kept while out of touch)
    uint64_t last_ms = 0;  // when its fleet was last heard of; 0 never
};

// [{"host","state","error","sessions","last_ms","error_ja"}, ...] in the
// hosts file's order; "error" is in English, "error_ja" in Japanese.
std::string hosts_json(const std::vector<HostStatus>& hosts);

// Merges this machine's fleet and every host's into the one fleet that the
// front end shows: all sessions in fleet order, one waiting count, and a
// notification for each remote session that turns "waiting", naming its
// host. A host's first list after the start announces nothing (what already
// waits is not news), and its later lists are announced against what it
// showed before, across reconnections, so nothing is announced twice. A host
// that drops keeps its sessions, shown as out of touch, until it is back or
// `keep` has passed. Publications come at most one per `gap`: a host that
// sends a flood of changes costs the front end no more than one that does
// not. Without any host everything goes to the front end exactly as
// publish_fleet sends it. Any thread.
class FleetMerger {
public:
    struct Timing {
        std::chrono::milliseconds gap{50};
        std::chrono::milliseconds keep{std::chrono::minutes(5)};
        // At most this many notifications from one host a minute: a host
        // flapping one session cannot flood the desktop.
        size_t notices_per_minute = 30;
        std::function<uint64_t()> clock;  // empty: the system clock
    };

    FleetMerger(FleetSink& out, Timing timing);
    explicit FleetMerger(FleetSink& out) : FleetMerger(out, Timing{}) {}
    ~FleetMerger();  // stop()
    FleetMerger(const FleetMerger&) = delete;
    FleetMerger& operator=(const FleetMerger&) = delete;

    // The hosts of the hosts file, in order. A host no longer named leaves
    // with its sessions at once; an entry with a problem is shown failed.
    void set_hosts(const std::vector<HostEntry>& entries);

    // This machine's look, announced by `memory` as publish_fleet would;
    // the fleet worker's FleetPublish.
    void publish_local(const std::vector<Session>& fleet, WaitingMemory& memory);

    // From a host's connection.
    void host_connecting(const std::string& host);
    void host_connected(const std::string& host);
    // Its list: a new one (`changed`), or the same one heard of again.
    void host_fleet(const std::string& host, std::shared_ptr<const HostFleet> fleet, bool changed);
    void host_failed(const std::string& host, Bilingual error);

    std::vector<HostStatus> hosts() const;

    // Publishes nothing more from here on.
    void stop();

private:
    struct Host {
        HostStatus status;
        std::shared_ptr<const HostFleet> fleet = std::make_shared<const HostFleet>();
        uint64_t dropped_ms = 0;  // when it failed with sessions on show; 0 otherwise
        bool announced = true;    // its current list has been announced
        bool problem = false;     // a line of the file that is never connected
    };
    // What a host announced, kept across its connections.
    struct Memory {
        WaitingMemory waiting;
        bool seeded = false;
        std::vector<uint64_t> recent;  // times of its last notifications
    };
    using Clock = std::chrono::steady_clock;

    Host* find(const std::string& host);
    // Applies `edit` to the host under the lock, then publishes unless it
    // says the list is as it was (false). A host no longer named is left be.
    void edit_host(const std::string& host, const std::function<bool(Host&)>& edit);
    void changed();
    void run(std::stop_token stop);
    // Publishes what is there now; the caller holds m_publishing.
    void publish();
    // Takes m_publishing and publishes with `lock` (held, on m_mutex) let
    // go meanwhile; the next publication waits for the gap.
    void publish_unlocked(std::unique_lock<std::mutex>& lock);
    void announce_host(Host& host, Memory& memory, uint64_t now);

    FleetSink& m_out;
    Timing m_timing;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_any_hosts = false;   // hosts were named at some time: publish merged
    bool m_have_local = false;  // and this machine's look has come since
    std::vector<Host> m_hosts;
    std::map<std::string, Memory> m_memory;
    std::shared_ptr<const std::vector<Session>> m_local = std::make_shared<std::vector<Session>>();
    uint64_t m_version = 0;  // counts the changes of what the merged list is made of
    bool m_dirty = false;
    bool m_poke = false;  // the thread has something to look at
    bool m_publishing = false;
    bool m_stopped = false;
    Clock::time_point m_next = Clock::time_point::min();  // the earliest next publication
    // The last merged list, sent again as it is while nothing changed.
    std::string m_last_json;
    size_t m_last_waiting = 0;
    uint64_t m_last_version = 0;
    bool m_last_valid = false;
    std::jthread m_thread;  // last: started once the rest exists
};

}  // namespace tinkerholt::remote

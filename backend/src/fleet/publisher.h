#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ports/lang.h"
#include "ports/sink.h"
#include "sessions/session.h"

namespace tinkerholt {

// Where a source's sessions come from.
struct SourceOrigin {
    // The machine: "" for this one, else the destination as the hosts file
    // names it.
    std::string host;
    // The kind of agent its sessions are ("claude"); "" for all that another
    // machine's feed sends.
    std::string agent;
    bool operator==(const SourceOrigin&) const = default;
    auto operator<=>(const SourceOrigin&) const = default;
};

// This machine's Claude Code sessions.
inline SourceOrigin this_machines_claude() { return {"", "claude"}; }

// Session id -> whether it was "waiting" at the last announcement that used
// this memory. Entries are never removed.
using WaitingMemory = std::unordered_map<std::string, bool>;

// The one rule by which every source's sessions are announced: a
// notification for each session that has just turned "waiting" by what the
// source announced before, within the rule's limit. A source's first list
// only fills that memory: what already waits when a source is first heard of
// is not news. Announce::Everything announces every waiting session again,
// and the memory learns the result.

// What a source has announced, kept across its lists (and across a host's
// reconnections).
struct Announced {
    WaitingMemory waiting;
    bool seeded = false;           // its first list has been seen
    std::vector<uint64_t> recent;  // when its latest notifications went, within a minute
};

// How the one announcing rule applies to a source.
struct AnnounceRule {
    // At most this many notifications a minute: a host flapping one session
    // cannot flood the desktop.
    size_t per_minute = SIZE_MAX;
};

enum class Announce {
    Changes,     // what has just turned "waiting"
    Everything,  // every session waiting now (the page's refresh)
};

// The notification for a session that has just turned "waiting"; it names
// the session's machine when that is another one.
Notice waiting_notice(const Session& s);

// Publishes one fleet at once, with no other source: a notification for each
// session that has just turned "waiting" (by `memory`, updated in place),
// the waiting count as the badge and "fleet-update" in fleet order.
void publish_fleet(FleetSink& sink, const std::vector<Session>& fleet, WaitingMemory& memory);

// A list of sessions held elsewhere, in a source's order: an unchanged
// session is the very same object in the source's next list.
using SharedFleet = std::vector<std::shared_ptr<const Session>>;

enum class SourceState { Connecting, Connected, Failed };

// "connecting", "connected", "failed".
std::string_view source_state_name(SourceState state);

// One other machine as the page's hosts strip and GET /api/hosts show it.
struct HostStatus {
    std::string host;
    SourceState state = SourceState::Connecting;
    Bilingual error;       // why it failed, or the last failure while it connects again
    size_t sessions = 0;   // its villagers on show (kept while out of touch)
    uint64_t last_ms = 0;  // when its fleet was last heard of; 0 never
};

// [{"host","state","error","sessions","last_ms","error_ja"}, ...] in order;
// "error" is in English, "error_ja" in Japanese.
std::string hosts_json(const std::vector<HostStatus>& hosts);

// The one publisher of the fleet: the newest list of every source (this
// machine's agents, each other machine) merged into the one fleet the front
// end shows: all sessions in fleet order, one waiting count, a notification
// for each session that turns "waiting" (the one rule above, for every
// source), and, once another machine is a source, the hosts strip
// ("hosts-update"). A source that drops keeps its sessions, shown as out of
// touch, until it is back or `keep` has passed. Publications come at most
// one per `gap`: a source that sends a flood of changes costs the front end
// no more than one that does not. Nothing is published before every source
// of this machine has handed in its first list: the village would show the
// other machines alone. Any thread.
class FleetPublisher {
public:
    struct Timing {
        std::chrono::milliseconds gap{50};
        std::chrono::milliseconds keep{std::chrono::minutes(5)};
        std::function<uint64_t()> clock;  // empty: the system clock
    };

    class Source;

    FleetPublisher(FleetSink& out, Timing timing);
    explicit FleetPublisher(FleetSink& out) : FleetPublisher(out, Timing{}) {}
    ~FleetPublisher();  // stop(); every Source must be gone first
    FleetPublisher(const FleetPublisher&) = delete;
    FleetPublisher& operator=(const FleetPublisher&) = delete;

    // A new source, announced by `rule`. Its sessions join with its first
    // list and leave with the handle. Another machine's source shows in the
    // hosts strip from here on, connecting.
    std::unique_ptr<Source> add_source(SourceOrigin origin, AnnounceRule rule = {});

    // The hosts strip in this order (the hosts file's); hosts not named go
    // after them.
    void order_hosts(const std::vector<std::string>& hosts);

    std::vector<HostStatus> hosts() const;

    // Publishes nothing more from here on.
    void stop();

private:
    struct Entry;
    using Clock = std::chrono::steady_clock;

    // What an edit of a source did to what is shown.
    enum class Shown { Same, Changed, ChangedNow };
    // Applies `edit` to the source under the lock, then publishes: soon, at
    // once (ChangedNow, never held for the gap), or not at all (Same).
    void edit(const Entry* entry, const std::function<Shown(Entry&)>& edit);
    void remove(const Entry* entry);
    void changed(bool now);
    void run(std::stop_token stop);
    // Publishes what is there now; the caller holds m_publishing.
    void publish();
    // Takes m_publishing and publishes with `lock` (held, on m_mutex) let
    // go meanwhile; the next publication waits for the gap.
    void publish_unlocked(std::unique_lock<std::mutex>& lock);
    bool ready() const;  // every source of this machine has a list

    FleetSink& m_out;
    Timing m_timing;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::vector<std::unique_ptr<Entry>> m_entries;  // the hosts strip's order among hosts
    std::map<SourceOrigin, Announced> m_announced;  // kept when a source leaves and comes back
    bool m_any_hosts = false;                       // another machine was a source at some time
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

// One source's way into the publisher. Any thread; not to be used after
// the publisher stops.
class FleetPublisher::Source {
public:
    ~Source();  // its sessions leave the fleet
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const SourceOrigin& origin() const;

    // This machine's newest list, in fleet order. With Everything, every
    // session waiting in it is announced again and it is published before
    // this returns (the page's refresh).
    void publish(std::vector<Session> sessions, Announce how = Announce::Changes);
    // Another machine's newest list.
    void publish_shared(std::shared_ptr<const SharedFleet> sessions);
    // The same list heard of again: only the time it was last heard moves,
    // which the next publication carries.
    void heard();

    // Another machine's connection.
    void connecting();
    void connected();
    void failed(Bilingual why);

private:
    friend class FleetPublisher;
    Source(FleetPublisher& publisher, const Entry* entry)
        : m_publisher(publisher), m_entry(entry) {}
    FleetPublisher& m_publisher;
    const Entry* m_entry;
};

}  // namespace tinkerholt

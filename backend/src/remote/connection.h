#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "fleet/publisher.h"
#include "ports/bridge.h"
#include "ports/lang.h"
#include "remote/feed_protocol.h"
#include "remote/hosts_file.h"
#include "sys/process.h"

namespace tinkerholt::remote {

struct ConnectionTiming {
    // Waits between attempts: doubling from the first to the most.
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_max{30000};
    // A connection that delivered the host's list and then stayed this long
    // starts the waits over from the first: it was not one that fails again
    // at once.
    std::chrono::milliseconds healthy{60000};
    // A feed says something at least every second; silence this long (the
    // greeting included) means it is stuck.
    std::chrono::milliseconds quiet{30000};
    // How long a command may wait for its answer.
    std::chrono::milliseconds answer{15000};
    // More lines or bytes than these within `window` is a flood: a feed
    // sends a line or two a second.
    size_t flood_lines = 1000;
    size_t flood_bytes = 64 << 20;
    std::chrono::milliseconds window{10000};
    // Whether the host's prompts and terminals are read: only for a village
    // that answers.
    RemoteAnswers answers = RemoteAnswers::Dropped;
};

// The ssh command that reaches `entry`'s feed: the user's own ssh
// (TINKERHOLT_SSH when set), never asking for a password or accepting a host
// key, the destination after "--" so that it can only be a destination, and
// the program and "feed" as the remote command.
sys::RunSpec feed_command(const HostEntry& entry);

// What the end of a feed's ssh means, in words: ssh's own complaint, a
// program that is not there or too old, or the feed's end. `ssh_said` is
// the end of what ssh wrote on its standard error; `probe_version` asks the
// host for the program's version (for a program without a feed).
Bilingual explain_end(const HostEntry& entry, bool greeted, const sys::Child::Ended& end,
                      std::string_view ssh_said, const std::function<std::string()>& probe_version);

// The waits between one host's attempts: the first, then twice as long each
// time up to the most; a connection that was healthy for long enough starts
// them over.
class Backoff {
public:
    explicit Backoff(const ConnectionTiming& timing) : m_timing(timing) {}
    // The wait after an attempt that ended; `healthy_for` is how long it
    // held the host's list before it ended (zero: it never got one).
    std::chrono::milliseconds next(std::chrono::milliseconds healthy_for);

private:
    const ConnectionTiming& m_timing;
    int m_attempt = 0;
};

// What one try of a host's connection came to: its list (how many sessions),
// or why not.
struct HostCheck {
    bool connected = false;
    size_t sessions = 0;
    Bilingual error;
};

// Runs `entry`'s feed once, until its first list comes, it fails, or
// `limit` is up, and says how that went. Blocks.
HostCheck check_host(const HostEntry& entry, std::chrono::milliseconds limit);

// One host's connection, on a thread of its own: runs its feed through ssh,
// hands what it reads to the host's source, answers commands through it, and after
// any failure tries again, waiting from a second up to half a minute (see
// Backoff). The host shows as connected from its first list on; before that
// it is connecting, or, when it is trying again, failed with the reason of
// its last failure, so that a host that greets and then breaks a rule never
// looks connected. A host that floods, stalls, or sends what the protocol
// does not allow is cut off with an error that says so; nothing it does
// reaches another host's connection or any other thread.
class HostConnection {
public:
    // With a `budget`, the host's list is held to what all hosts may hold
    // together.
    HostConnection(HostEntry entry, FleetPublisher::Source& source, ConnectionTiming timing,
                   HostsBudget* budget = nullptr);
    HostConnection(HostEntry entry, FleetPublisher::Source& source)
        : HostConnection(std::move(entry), source, ConnectionTiming{}) {}
    ~HostConnection();  // ends the feed and the thread, within a second
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    const HostEntry& entry() const { return m_entry; }

    // Sends command `cmd` to the host's feed with `args` (the language of
    // its texts added as "lang"); `reply` gets the answer, or a rejection in
    // `lang` (which does not name the host) when the host is not connected,
    // does not answer within `limit` (none: the timing's) or drops first.
    // Called exactly once, from any thread. Any thread.
    void call(const std::string& cmd, nlohmann::json args, Lang lang, CommandReply reply,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        CommandReply reply;
        Lang lang;
        Clock::time_point due;
    };
    void run(std::stop_token stop);
    // One run of the feed; how it ended. `listed` is when its first list
    // came, if it did.
    Bilingual session(std::stop_token stop, std::optional<Clock::time_point>& listed);
    void wake();
    // Answers every open call with a rejection saying why.
    void drop_calls(const Bilingual& why);

    HostEntry m_entry;
    FleetPublisher::Source& m_source;
    ConnectionTiming m_timing;
    HostsBudget* m_budget;
    int m_wake[2] = {-1, -1};  // a pipe: calls and the stop wake the thread

    std::mutex m_mutex;
    bool m_connected = false;
    long long m_next_id = 1;
    std::string m_outgoing;  // command lines not written yet
    std::map<long long, Pending> m_pending;
    std::jthread m_thread;  // last: started once the rest exists
};

}  // namespace tinkerholt::remote

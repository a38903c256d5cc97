#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/publisher.h"
#include "ports/lang.h"
#include "sessions/session.h"

namespace tinkerholt::remote {

// The feed: what `tinkerholt feed` writes on standard output, one JSON
// object per line.
//   {"t":"hello","program":"tinkerholt","version":V,"protocol":P,"host":NAME}
//   then the event channel's messages for "fleet-update" (a whole list, the
//   same list again, or a patch against the last one), where a message that
//   would be too long for one line carries "more":true and goes on in the
//   next line (the rest of its payload or refs), and
//   {"t":"reply","id":N,"ok":BOOL,"value":V} for each command.
// Commands come in on standard input, one per line:
//   {"id":N,"cmd":NAME,"args":{...}}, with "lang" ("ja" or "en") in args for
//   the language of the answer's texts.
inline constexpr int kFeedProtocol = 1;
// The first release that speaks kFeedProtocol, named when a host runs an
// older one.
inline constexpr const char* kFeedFirstVersion = "0.2";

// What a host may send: longer lines, more sessions or more session text
// than this end its connection with an error.
inline constexpr size_t kMaxFeedLine = 4 << 20;
inline constexpr size_t kMaxHostSessions = 20'000;
inline constexpr size_t kMaxHostBytes = 64 << 20;
// What all hosts together may hold: a host whose list would take them past
// either is cut off, saying so, and the others keep theirs.
inline constexpr size_t kMaxAllHostsSessions = 100'000;
inline constexpr size_t kMaxAllHostsBytes = 128 << 20;
// The feed cuts its messages into lines of about this size.
inline constexpr size_t kFeedPiece = 1 << 20;

// How much the hosts' lists hold, each host's against the totals: a host's
// new list may take what the others leave. A host keeps its share until its
// next list or until it leaves the hosts file, also while it is out of touch
// (its sessions are still shown). Any thread.
class HostsBudget {
public:
    struct Share {
        size_t sessions = 0;
        size_t bytes = 0;  // of session text (see FeedReader)
    };
    explicit HostsBudget(Share total = {kMaxAllHostsSessions, kMaxAllHostsBytes})
        : m_total(total) {}

    const Share& total() const { return m_total; }
    // What `host` may hold, with the others' shares as they are.
    Share room(const std::string& host) const;
    // Sets `host`'s share; false, changing nothing, when it is more than its
    // room, which `room` gets either way.
    bool take(const std::string& host, Share share, Share& room);
    void release(const std::string& host);

private:
    Share room_locked(const std::string& host) const;
    const Share m_total;
    mutable std::mutex m_mutex;
    std::map<std::string, Share> m_held;
};

// The first line of a feed, naming this machine.
std::string hello_line(std::string_view host_name);

// What one line from a host came to.
struct FeedStep {
    enum class Kind {
        Nothing,  // noise before the greeting, an event of another kind, a partial message
        Hello,    // the greeting, understood
        Fleet,    // the list, changed or (`changed` false) confirmed as it was
        Reply,    // the answer to command `id`
        Failed,   // the feed cannot go on: `error` says why
    };
    Kind kind = Kind::Nothing;
    bool changed = false;
    long long id = 0;
    bool ok = false;
    nlohmann::json value;
    Bilingual error;
};

// Whether a host's open prompts, "always allow" rules and terminals are
// read: only by a village that answers, which may then act on them.
enum class RemoteAnswers { Dropped, Kept };

// Reads one host's feed, line by line: checks the greeting, keeps the list
// as the messages build it, and refuses what does not follow the protocol
// or its limits (its own, and with a `budget`, what all hosts may hold
// together). What the host sends is untrusted: nothing in it is taken on
// trust, each text is cut to what a session of this machine holds
// (max_text_chars), and every failure is a text naming the host.
class FeedReader {
public:
    explicit FeedReader(std::string host, HostsBudget* budget = nullptr,
                        RemoteAnswers answers = RemoteAnswers::Dropped);
    ~FeedReader();
    FeedReader(const FeedReader&) = delete;
    FeedReader& operator=(const FeedReader&) = delete;

    // One line, without its end of line.
    FeedStep take(std::string_view line);

    bool greeted() const { return m_greeted; }
    // The list as of the last Fleet step.
    const std::shared_ptr<const SharedFleet>& fleet() const { return m_fleet; }
    // The program version the greeting named.
    const std::string& version() const { return m_version; }

private:
    struct Parser;
    struct Building;
    FeedStep failed(Bilingual error);
    FeedStep take_greeting(std::string_view line);
    // Why a list of this many sessions and bytes is refused, if it is.
    std::optional<Bilingual> over_limits(size_t sessions, size_t bytes,
                                         const HostsBudget::Share& room) const;

    std::string m_host;
    HostsBudget* m_budget;
    RemoteAnswers m_answers;
    std::unique_ptr<Parser> m_parser;
    bool m_greeted = false;
    std::string m_version;
    size_t m_noise = 0;  // bytes skipped before the greeting
    std::shared_ptr<const SharedFleet> m_fleet;
    uint64_t m_seq = 0;
    bool m_has_list = false;
    std::unique_ptr<Building> m_building;  // a message that goes on in the next line
};

// A remote text as it may be shown: valid UTF-8, no control characters,
// at most `max` characters.
std::string shown_text(std::string_view raw, size_t max = 300);

}  // namespace tinkerholt::remote

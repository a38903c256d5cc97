#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hooks/answer_wire.h"
#include "sessions/session.h"
#include "sys/fd.h"
#include "sys/result.h"

namespace tinkerholt::hooks {

// Prompts whose hooks may wait at once; the next hook is turned away (the
// terminal asks alone) until one of them is done.
inline constexpr size_t kMaxWaiting = 1024;

// A permission prompt whose hook waits for an answer.
struct OpenRequest {
    std::string id;  // made by the app; unguessable
    PermissionAsk ask;
    uint64_t ms = 0;  // when it arrived

    bool operator==(const OpenRequest&) const = default;
};

// Whether the asking session (or subagent) moved past a prompt at or after a
// time, by the hooks' events.
using MovedOn = std::function<bool(const PermissionAsk& ask, uint64_t since_ms)>;

// Settles a fleet look's open requests (oldest first): a request is moot when
// `moved_on` says so, or when a transcript record came after it (the main
// session's for its own prompts, the subagent's `agent-<id>` transcript for
// a subagent's). Each main session that is not busy (thinking or working)
// shows the oldest of its other requests in `request_id` and `request`.
// Returns the ids of the moot requests.
std::vector<std::string> settle_requests(std::vector<Session>& sessions,
                                         const std::vector<OpenRequest>& open,
                                         const MovedOn& moved_on);

// Who answers on a machine: one Tinkerholt per user. The desktop app or
// `serve` answers where they run; a feed (another machine's village) answers
// where neither does, hands the socket to an app that starts later and
// takes it back once that app has gone.
enum class AnswerRole { App, Fallback };

// The app's end of answering: listens on the socket in the answers folder,
// takes the prompts that hooks of this user hand over, and sends each one
// answer: a decision, or "moot" once the session moved on without us.
// Everything that touches a socket runs on the broker's own thread; the
// methods may be called from any thread and never wait on a socket.
class AnswerBroker {
public:
    struct Options {
        std::filesystem::path dir;  // the socket's folder, made (0700) if missing
        uid_t uid = ::geteuid();    // the user whose hooks are served; others are refused
        // The event log folder every answer is recorded in; none: not recorded.
        std::optional<std::filesystem::path> log_dir;
        AnswerRole role = AnswerRole::App;
        // How often a fallback that handed the socket over looks whether it
        // is free again.
        std::chrono::milliseconds retake{2000};
    };

    // Listens, or says why it cannot: the folder is unsafe to use (another
    // user's, open to others, a link), or the path is too long for a socket.
    // Where another app answers already, an app fails, saying so, unless
    // that one is a fallback, which hands the socket over; a fallback waits
    // until the socket is free.
    static Result<std::unique_ptr<AnswerBroker>> create(Options options);
    ~AnswerBroker();  // stop()
    AnswerBroker(const AnswerBroker&) = delete;
    AnswerBroker& operator=(const AnswerBroker&) = delete;

    // Called on the broker's thread each time a request opens or closes.
    void set_on_change(std::function<void()> fn);

    // Called on the broker's thread when a hook is turned away because
    // kMaxWaiting prompts wait already, with how many were turned away so
    // far, at most once a second.
    void set_on_busy(std::function<void(uint64_t turned_away)> fn);

    // Whether the socket is ours now (a fallback may have handed it over).
    bool listening() const;

    // The requests open now, oldest first.
    std::vector<OpenRequest> open() const;

    // settle_requests on the sessions of one look; the moot requests' hooks
    // are released (they print nothing) and the requests close.
    void apply(std::vector<Session>& sessions, const MovedOn& moved_on);

    // Answers request `id`. `done` is called once: with the request once the
    // answer went out to its hook (and was recorded), or with nothing when
    // it is no longer asked (answered already, moot, or its hook gave up).
    using Done = std::function<void(std::optional<OpenRequest>)>;
    // `from` says where the answer was given (answer_source); Always answers
    // only a prompt that offers an "always".
    void answer(const std::string& id, Answer answer, std::string from, Done done);

    // Releases every waiting hook at once (they print nothing), stops
    // listening and removes the socket. Answers not sent yet are dropped,
    // their `done` told the request is no longer asked.
    void stop();

private:
    struct Pending {
        OpenRequest request;
        Answer answer;
        std::optional<std::string> from;  // none: moot
        Done done;
    };
    struct Connection;

    explicit AnswerBroker(Options options);
    // Listens on the socket if it is free (or left by an app that ended),
    // taking it from a fallback when `take`; how it went.
    enum class Listen { Listening, Answered, Failed };
    Listen listen(bool take, std::string& why);
    // Stops listening and lets the socket go, for an app that takes it.
    void release();
    void run();
    void wake();
    std::vector<Pending> take_pending();
    void close_request(const std::string& id);
    void changed();

    Options m_options;
    sys::UniqueFd m_listen;
    sys::UniqueFd m_wake;  // an eventfd: pending work or a stop
    std::filesystem::path m_socket;
    ino_t m_socket_ino = 0;

    mutable std::mutex m_mutex;
    std::vector<OpenRequest> m_open;
    std::vector<Pending> m_pending;
    std::function<void()> m_on_change;
    std::function<void(uint64_t)> m_on_busy;
    bool m_listening = false;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace tinkerholt::hooks

#pragma once

#include <sys/types.h>
#include <unistd.h>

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

// Where an answer was given, for the record: "window", "notification",
// "browser".
enum class AnswerSource { Window, Notification, Browser };
std::string_view source_name(AnswerSource s);
std::optional<AnswerSource> source_named(std::string_view name);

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
    };

    // Listens, or says why it cannot: the folder is unsafe to use (another
    // user's, open to others, a link), the path is too long for a socket, or
    // another running app answers already.
    static Result<std::unique_ptr<AnswerBroker>> create(Options options);
    ~AnswerBroker();  // stop()
    AnswerBroker(const AnswerBroker&) = delete;
    AnswerBroker& operator=(const AnswerBroker&) = delete;

    // Called on the broker's thread each time a request opens or closes.
    void set_on_change(std::function<void()> fn);

    // The requests open now, oldest first.
    std::vector<OpenRequest> open() const;

    // settle_requests on the sessions of one look; the moot requests' hooks
    // are released (they print nothing) and the requests close.
    void apply(std::vector<Session>& sessions, const MovedOn& moved_on);

    // Answers request `id`. `done` is called once: with the request once the
    // answer went out to its hook (and was recorded), or with nothing when
    // it is no longer asked (answered already, moot, or its hook gave up).
    using Done = std::function<void(std::optional<OpenRequest>)>;
    void answer(const std::string& id, Answer answer, AnswerSource from, Done done);

    // Releases every waiting hook at once (they print nothing), stops
    // listening and removes the socket. Answers not sent yet are dropped,
    // their `done` told the request is no longer asked.
    void stop();

private:
    struct Pending {
        OpenRequest request;
        Answer answer;
        std::optional<AnswerSource> from;  // none: moot
        Done done;
    };
    struct Connection;

    explicit AnswerBroker(Options options);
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
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace tinkerholt::hooks

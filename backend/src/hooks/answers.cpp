#include "hooks/answers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "hooks/event_log.h"
#include "sys/clock.h"
#include "sys/poll_loop.h"

namespace tinkerholt::hooks {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// How long a hook has to hand its prompt over once connected.
constexpr std::chrono::milliseconds kHandOverLimit{2000};
// How long an app waits for a fallback to let the socket go.
constexpr std::chrono::milliseconds kReleaseWait{1000};
// How long accepting rests when the process has no descriptor to spare.
constexpr std::chrono::milliseconds kNoRoomRest{100};
// Hooks turned away are told about at most this often.
constexpr std::chrono::milliseconds kBusyEvery{1000};

// An id nobody can guess: 16 hex digits from the system's random source.
std::string new_request_id() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<uint64_t> counter{0};
        const uint64_t n = sys::now_ms() * 1000 + counter++;
        std::memcpy(bytes, &n, sizeof bytes);
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0xF];
    }
    return id;
}

// Each waiting hook holds a descriptor: the soft limit (often 1024) must
// leave room for kMaxWaiting of them beside everything else the app holds.
void make_room_for_hooks() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t want = kMaxWaiting + 1024;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

std::string with_newline(std::string_view line) { return std::string(line) + "\n"; }

// Asks the fallback at the other end of `fd` to hand the socket over: true
// once it has; false when it is no fallback (it hangs up) or says nothing
// in time.
bool ask_to_hand_over(int fd) {
    const std::string take = with_newline(kTakeLine);
    if (::send(fd, take.data(), take.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(take.size())) {
        return false;
    }
    const auto deadline = Clock::now() + kReleaseWait;
    std::string got;
    while (got.find('\n') == std::string::npos && got.size() < kMaxWireLine) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find('\n')) == kReleasedLine;
}

}  // namespace

std::vector<std::string> settle_requests(std::vector<Session>& sessions,
                                         const std::vector<OpenRequest>& open,
                                         const MovedOn& moved_on) {
    std::vector<std::string> moot;
    if (open.empty()) return moot;
    std::unordered_map<std::string_view, Session*> main;
    std::unordered_map<std::string_view, const Session*> any;
    for (Session& s : sessions) {
        if (!s.is_subagent) main.emplace(s.session_id, &s);
        any.emplace(s.session_id, &s);
    }
    for (const OpenRequest& r : open) {
        const PermissionAsk& ask = r.ask;
        bool settled = moved_on && moved_on(ask, r.ms);
        const std::string own = ask.agent_id.empty() ? ask.session_id : "agent-" + ask.agent_id;
        if (auto it = any.find(own); !settled && it != any.end()) {
            settled = it->second->last_ms > r.ms;
        }
        if (settled) {
            moot.push_back(r.id);
            continue;
        }
        auto it = main.find(ask.session_id);
        if (it == main.end() || !it->second->request_id.empty()) continue;
        // Busy again: the prompt was answered in the terminal, and its hook
        // is released once the session's next event or record shows it.
        const State state = it->second->state;
        if (state == State::Working || state == State::Thinking) continue;
        it->second->request_id = r.id;
        it->second->request = ask.request;
        it->second->always = ask.always;
        it->second->always_scope = ask.always_scope;
    }
    return moot;
}

// One hook's connection: reading its prompt, then holding it open until
// the answer.
struct AnswerBroker::Connection {
    sys::UniqueFd fd;
    sys::PollLoop::Id stream = 0;
    Clock::time_point deadline;  // for the prompt to arrive
    std::string request_id;      // set once the prompt arrived
};

AnswerBroker::AnswerBroker(Options options) : m_options(std::move(options)) {}

Result<std::unique_ptr<AnswerBroker>> AnswerBroker::create(Options options) {
    std::unique_ptr<AnswerBroker> b(new AnswerBroker(std::move(options)));
    const fs::path& dir = b->m_options.dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make " + dir.string() + ": " + std::strerror(errno));
    }
    if (auto why = answers_dir_refusal(dir, ::geteuid())) return fail(*why);
    b->m_socket = answers_socket(dir);
    sockaddr_un addr{};
    if (!socket_address(b->m_socket, addr)) {
        return fail(b->m_socket.string() + ": the path is too long for a socket");
    }
    make_room_for_hooks();
    std::string why;
    const bool app = b->m_options.role == AnswerRole::App;
    switch (b->listen(app, why)) {
        case Listen::Failed:
            return fail(why);
        case Listen::Answered:
            // A fallback waits for the app that answers now to go.
            if (app) return fail("another Tinkerholt app answers them already");
            break;
        case Listen::Listening:
            break;
    }
    b->m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!b->m_wake) return fail(std::string("cannot make an event: ") + std::strerror(errno));
    b->m_thread = std::thread([raw = b.get()] { raw->run(); });
    return b;
}

AnswerBroker::Listen AnswerBroker::listen(bool take, std::string& why) {
    sockaddr_un addr{};
    socket_address(m_socket, addr);
    auto cannot = [&](const char* what) {
        why = std::string(what) + " " + m_socket.string() + ": " + std::strerror(errno);
        return Listen::Failed;
    };
    // A socket left behind, or one a fallback let go, is tried again; the
    // third time it is someone else's race to win.
    for (int attempt = 0; attempt < 3; ++attempt) {
        sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return cannot("cannot make a socket for");
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            ::chmod(m_socket.c_str(), 0600);
            struct stat st {};
            if (::lstat(m_socket.c_str(), &st) == 0) m_socket_ino = st.st_ino;
            if (::listen(fd.get(), SOMAXCONN) != 0) return cannot("cannot listen on");
            std::lock_guard lock(m_mutex);
            m_listen = std::move(fd);
            m_listening = true;
            return Listen::Listening;
        }
        if (errno != EADDRINUSE) return cannot("cannot listen on");
        sys::UniqueFd owner = connect_to_app(m_options.dir, ::geteuid());
        if (!owner) {
            // Left behind by an app that did not end cleanly; the folder is ours.
            ::unlink(m_socket.c_str());
            continue;
        }
        if (!take || !ask_to_hand_over(owner.get())) return Listen::Answered;
    }
    why = "cannot listen on " + m_socket.string() + ": it is taken again and again";
    return Listen::Failed;
}

void AnswerBroker::release() {
    // Only our own socket: the app that takes over binds its own.
    struct stat st {};
    if (::lstat(m_socket.c_str(), &st) == 0 && st.st_ino == m_socket_ino) {
        ::unlink(m_socket.c_str());
    }
    std::lock_guard lock(m_mutex);
    m_listen.reset();
    m_listening = false;
}

AnswerBroker::~AnswerBroker() { stop(); }

void AnswerBroker::set_on_change(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_on_change = std::move(fn);
}

void AnswerBroker::set_on_busy(std::function<void(uint64_t)> fn) {
    std::lock_guard lock(m_mutex);
    m_on_busy = std::move(fn);
}

bool AnswerBroker::listening() const {
    std::lock_guard lock(m_mutex);
    return m_listening;
}

std::vector<OpenRequest> AnswerBroker::open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void AnswerBroker::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof one);
}

void AnswerBroker::apply(std::vector<Session>& sessions, const MovedOn& moved_on) {
    std::vector<OpenRequest> open = this->open();
    const std::vector<std::string> moot = settle_requests(sessions, open, moved_on);
    if (moot.empty()) return;
    {
        std::lock_guard lock(m_mutex);
        for (const std::string& id : moot) {
            auto it = std::find_if(m_open.begin(), m_open.end(),
                                   [&](const OpenRequest& r) { return r.id == id; });
            if (it == m_open.end()) continue;
            m_pending.push_back({std::move(*it), Answer::Moot, std::nullopt, nullptr});
            m_open.erase(it);
        }
    }
    wake();
}

void AnswerBroker::answer(const std::string& id, Answer answer, std::string from, Done done) {
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_open.begin(), m_open.end(),
                               [&](const OpenRequest& r) { return r.id == id; });
        // "Always" only where the prompt offers one.
        const bool offered =
            it != m_open.end() && (answer != Answer::Always || !it->ask.always.empty());
        if (!m_stopping && offered && answer != Answer::Moot) {
            // No longer shown, and no second answer: it is on its way.
            m_pending.push_back({std::move(*it), answer, from, std::move(done)});
            m_open.erase(it);
            done = nullptr;
        }
    }
    if (done) {
        done(std::nullopt);
        return;
    }
    wake();
}

void AnswerBroker::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
    }
    if (m_thread.joinable()) {
        wake();
        m_thread.join();
    }
    if (listening()) release();
}

std::vector<AnswerBroker::Pending> AnswerBroker::take_pending() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_pending, {});
}

void AnswerBroker::close_request(const std::string& id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_open, [&](const OpenRequest& r) { return r.id == id; });
}

void AnswerBroker::changed() {
    std::function<void()> fn;
    {
        std::lock_guard lock(m_mutex);
        fn = m_on_change;
    }
    if (fn) fn();
}

void AnswerBroker::run() {
    // By descriptor, which is unique while the connection is open.
    std::map<int, Connection> conns;
    sys::PollLoop loop;
    bool change = false;
    std::optional<sys::PollLoop::Id> listen_watch;
    // When accepting may go on after the process ran out of descriptors.
    std::optional<Clock::time_point> resume_accept;
    // When a fallback that let the socket go looks whether it is free.
    Clock::time_point next_retake = Clock::now() + m_options.retake;
    uint64_t turned_away = 0;
    std::optional<Clock::time_point> last_busy;
    bool busy_untold = false;

    auto send_text = [](int fd, const std::string& line) {
        return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(line.size());
    };
    auto send_line = [&](Connection& c, Answer a) { return send_text(c.fd.get(), answer_line(a)); };
    auto by_request = [&](const std::string& id) {
        return std::find_if(conns.begin(), conns.end(),
                            [&](const auto& c) { return c.second.request_id == id; });
    };
    auto close = [&](std::map<int, Connection>::iterator c) {
        loop.remove(c->second.stream);
        conns.erase(c);
    };
    // The hook ended (gave up, or was stopped), or broke the wire's rules.
    auto drop = [&](int fd) {
        auto c = conns.find(fd);
        if (c == conns.end()) return;
        if (!c->second.request_id.empty()) {
            close_request(c->second.request_id);
            change = true;
        }
        close(c);
    };
    auto stop_listening = [&] {
        if (listen_watch) loop.remove(*listen_watch);
        listen_watch.reset();
        release();
        next_retake = Clock::now() + m_options.retake;
    };
    auto take_line = [&](int fd, std::string_view line) {
        auto c = conns.find(fd);
        // A hook says nothing after its prompt; whatever it sends is ignored.
        if (c == conns.end() || !c->second.request_id.empty()) return;
        if (line == kTakeLine && m_options.role == AnswerRole::Fallback && listen_watch) {
            // An app starts: it answers from now on. The prompts held here
            // stay here until they are settled.
            stop_listening();
            send_text(fd, with_newline(kReleasedLine));
            return drop(fd);
        }
        auto ask = parse_ask_line(line);
        if (!ask) return drop(fd);
        OpenRequest r{new_request_id(), std::move(*ask), sys::now_ms()};
        c->second.request_id = r.id;
        std::lock_guard lock(m_mutex);
        m_open.push_back(std::move(r));
        change = true;
    };
    auto accept = [&](short) {
        for (;;) {
            sys::UniqueFd fd(
                ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                // No descriptor to take it with: the queue waits a moment
                // rather than wake this loop again at once.
                if ((errno == EMFILE || errno == ENFILE) && listen_watch) {
                    loop.set_events(*listen_watch, 0);
                    resume_accept = Clock::now() + kNoRoomRest;
                }
                break;
            }
            // Only this user's hooks; anyone else's connection is closed
            // before a byte is read from it.
            auto uid = peer_uid(fd.get());
            if (!uid || *uid != m_options.uid) continue;
            if (conns.size() >= kMaxWaiting) {
                // The terminal asks alone; the user hears of it.
                ++turned_away;
                busy_untold = true;
                continue;
            }
            const int raw = fd.get();
            const auto stream = loop.read_lines(
                raw, {.max_line = kMaxWireLine},
                {.line = [&take_line, raw](std::string_view line) { take_line(raw, line); },
                 .overflow =
                     [&conns, &drop, raw](sys::PollLoop::Overflow) {
                         auto c = conns.find(raw);
                         if (c != conns.end() && c->second.request_id.empty()) drop(raw);
                     },
                 .end = [&drop, raw](std::string_view, int) { drop(raw); }});
            conns.emplace(raw,
                          Connection{std::move(fd), stream, Clock::now() + kHandOverLimit, {}});
        }
    };
    auto start_listening = [&] {
        if (m_listen) listen_watch = loop.watch(m_listen.get(), POLLIN, accept);
    };
    loop.wake_on(m_wake.get());
    start_listening();

    const auto round = [&] {
        if (change) changed();
        change = false;
        bool stopping;
        {
            std::lock_guard lock(m_mutex);
            stopping = m_stopping;
        }
        // Answers and moot requests first: a hook that hung up meanwhile
        // makes its answer fail, never a later one succeed.
        for (Pending& p : take_pending()) {
            auto c = by_request(p.request.id);
            const bool sent = c != conns.end() && !stopping && send_line(c->second, p.answer);
            if (c != conns.end()) close(c);
            if (sent && p.from && m_options.log_dir) {
                append_line(*m_options.log_dir,
                            answer_record_line({sys::now_ms(), p.request.ask.session_id,
                                                p.request.ask.tool, p.answer, *p.from}));
            }
            if (p.done) p.done(sent ? std::optional(std::move(p.request)) : std::nullopt);
            change = true;
        }
        if (stopping) {
            // Quitting: every waiting hook is released at once.
            for (auto& [fd, c] : conns) {
                if (!c.request_id.empty()) send_line(c, Answer::Moot);
            }
            conns.clear();
            {
                std::lock_guard lock(m_mutex);
                m_open.clear();
            }
            loop.stop();
            return Clock::time_point::max();
        }
        if (change) changed();
        change = false;
        const auto now = Clock::now();
        auto until = Clock::time_point::max();
        if (busy_untold && (!last_busy || now >= *last_busy + kBusyEvery)) {
            busy_untold = false;
            last_busy = now;
            if (m_options.log_dir) {
                append_line(*m_options.log_dir, busy_record_line({sys::now_ms(), kMaxWaiting}));
            }
            std::function<void(uint64_t)> fn;
            {
                std::lock_guard lock(m_mutex);
                fn = m_on_busy;
            }
            if (fn) fn(turned_away);
        }
        if (busy_untold) until = std::min(until, *last_busy + kBusyEvery);
        if (resume_accept) {
            if (now >= *resume_accept) {
                if (listen_watch) loop.set_events(*listen_watch, POLLIN);
                resume_accept.reset();
            } else {
                until = std::min(until, *resume_accept);
            }
        }
        // A fallback takes the socket back once the app it handed it to has
        // gone.
        if (m_options.role == AnswerRole::Fallback && !listen_watch) {
            if (now >= next_retake) {
                std::string why;
                if (listen(false, why) == Listen::Listening) start_listening();
                next_retake = now + m_options.retake;
            }
            if (!listen_watch) until = std::min(until, next_retake);
        }
        // A hook that does not hand its prompt over in time is let go.
        for (auto c = conns.begin(); c != conns.end();) {
            auto next = std::next(c);
            if (c->second.request_id.empty()) {
                if (now >= c->second.deadline) {
                    close(c);
                } else {
                    until = std::min(until, c->second.deadline);
                }
            }
            c = next;
        }
        return until;
    };
    // A failed wait (nothing this loop can mend) is tried again.
    while (loop.run({}, round) == sys::PollLoop::Ended::Failed) {
    }
}

}  // namespace tinkerholt::hooks

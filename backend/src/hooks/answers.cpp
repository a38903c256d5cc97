#include "hooks/answers.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>

#include "hooks/event_log.h"
#include "sys/clock.h"
#include "sys/poll_loop.h"

namespace tinkerholt::hooks {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kSourceNames = {"window", "notification", "browser"};

// Hooks waiting at once; one more is turned away (it prints nothing).
constexpr size_t kMaxConnections = 64;
// How long a hook has to hand its prompt over once connected.
constexpr std::chrono::milliseconds kHandOverLimit{2000};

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

}  // namespace

std::string_view source_name(AnswerSource s) { return kSourceNames[static_cast<size_t>(s)]; }

std::optional<AnswerSource> source_named(std::string_view name) {
    for (size_t i = 0; i < kSourceNames.size(); ++i) {
        if (kSourceNames[i] == name) return static_cast<AnswerSource>(i);
    }
    return std::nullopt;
}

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
    b->m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!b->m_listen) return fail(std::string("cannot make a socket: ") + std::strerror(errno));
    auto bind_it = [&] {
        return ::bind(b->m_listen.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
               0;
    };
    if (!bind_it()) {
        if (errno != EADDRINUSE) {
            return fail("cannot listen on " + b->m_socket.string() + ": " + std::strerror(errno));
        }
        if (connect_to_app(dir, ::geteuid())) {
            return fail("another Tinkerholt app answers them already");
        }
        // Left behind by an app that did not end cleanly; the folder is ours.
        ::unlink(b->m_socket.c_str());
        if (!bind_it()) {
            return fail("cannot listen on " + b->m_socket.string() + ": " + std::strerror(errno));
        }
    }
    ::chmod(b->m_socket.c_str(), 0600);
    struct stat st {};
    if (::lstat(b->m_socket.c_str(), &st) == 0) b->m_socket_ino = st.st_ino;
    if (::listen(b->m_listen.get(), static_cast<int>(kMaxConnections)) != 0) {
        return fail("cannot listen on " + b->m_socket.string() + ": " + std::strerror(errno));
    }
    b->m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!b->m_wake) return fail(std::string("cannot make an event: ") + std::strerror(errno));
    b->m_thread = std::thread([raw = b.get()] { raw->run(); });
    return b;
}

AnswerBroker::~AnswerBroker() { stop(); }

void AnswerBroker::set_on_change(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_on_change = std::move(fn);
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

void AnswerBroker::answer(const std::string& id, Answer answer, AnswerSource from, Done done) {
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_open.begin(), m_open.end(),
                               [&](const OpenRequest& r) { return r.id == id; });
        if (!m_stopping && it != m_open.end() && answer != Answer::Moot) {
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
    // Only our own socket: another app may have taken the path since.
    struct stat st {};
    if (!m_socket.empty() && ::lstat(m_socket.c_str(), &st) == 0 && st.st_ino == m_socket_ino) {
        ::unlink(m_socket.c_str());
    }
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
    auto send_line = [](Connection& c, Answer a) {
        const std::string line = answer_line(a);
        return ::send(c.fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(line.size());
    };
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
    auto take_line = [&](int fd, std::string_view line) {
        auto c = conns.find(fd);
        // A hook says nothing after its prompt; whatever it sends is ignored.
        if (c == conns.end() || !c->second.request_id.empty()) return;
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
            if (!fd) break;
            // Only this user's hooks; anyone else's connection is closed
            // before a byte is read from it.
            auto uid = peer_uid(fd.get());
            if (!uid || *uid != m_options.uid || conns.size() >= kMaxConnections) continue;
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
    loop.wake_on(m_wake.get());
    loop.watch(m_listen.get(), POLLIN, accept);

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
                append_line(
                    *m_options.log_dir,
                    answer_record_line({sys::now_ms(), p.request.ask.session_id, p.request.ask.tool,
                                        p.answer, std::string(source_name(*p.from))}));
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
        // A hook that does not hand its prompt over in time is let go.
        const auto now = Clock::now();
        auto until = Clock::time_point::max();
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

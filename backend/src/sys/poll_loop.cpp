#include "sys/poll_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tinkerholt::sys {

namespace {

// Reads of one stream in one round at most: a stream that never stops
// sending still lets the loop look at its clock and its other streams.
constexpr int kReadsPerRound = 16;

int wait_ms(PollLoop::Clock::time_point until) {
    if (until == PollLoop::Clock::time_point::max()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - PollLoop::Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void empty_wake(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

PollLoop::PollLoop() = default;
PollLoop::~PollLoop() = default;

PollLoop::Id PollLoop::add(std::unique_ptr<Stream> stream) {
    m_streams.push_back(std::move(stream));
    return m_streams.size() - 1;
}

PollLoop::Stream* PollLoop::find(Id id) {
    if (id >= m_streams.size() || !m_streams[id] || m_streams[id]->removed) return nullptr;
    return m_streams[id].get();
}

PollLoop::Id PollLoop::read_lines(int fd, LineLimits limits, LineHandlers handlers) {
    auto s = std::make_unique<Stream>(Stream{Kind::Lines, fd});
    s->limits = limits;
    s->lines = std::move(handlers);
    return add(std::move(s));
}

PollLoop::Id PollLoop::read_bytes(int fd, std::function<void(std::string_view)> bytes,
                                  std::function<void(int)> end) {
    auto s = std::make_unique<Stream>(Stream{Kind::Bytes, fd});
    s->bytes = std::move(bytes);
    s->bytes_end = std::move(end);
    return add(std::move(s));
}

PollLoop::Id PollLoop::watch(int fd, short events, std::function<void(short)> ready) {
    auto s = std::make_unique<Stream>(Stream{Kind::Watch, fd});
    s->events = events;
    s->ready = std::move(ready);
    return add(std::move(s));
}

void PollLoop::set_events(Id id, short events) {
    if (Stream* s = find(id)) s->events = events;
}

void PollLoop::wake_on(int fd) {
    if (fd >= 0) add(std::make_unique<Stream>(Stream{Kind::Wake, fd}));
}

void PollLoop::remove(Id id) {
    if (Stream* s = find(id)) s->removed = true;
}

void PollLoop::stop() { m_stop = true; }

void PollLoop::drain(Id id) {
    for (;;) {
        Stream* s = find(id);
        if (!s || m_stop || !read_once(id, *s)) return;
    }
}

bool PollLoop::overflowed(Id id, Stream& s, Overflow what) {
    s.partial.clear();
    s.skipping = true;
    if (s.lines.overflow) s.lines.overflow(what);
    return find(id) && !m_stop;
}

bool PollLoop::take_line(Id id, Stream& s, std::string_view line) {
    const LineLimits& limits = s.limits;
    if (limits.window.count() > 0) {
        const auto now = Clock::now();
        s.recent.emplace_back(now, line.size());
        s.recent_bytes += line.size();
        while (!s.recent.empty() && s.recent.front().first + limits.window < now) {
            s.recent_bytes -= s.recent.front().second;
            s.recent.pop_front();
        }
        if (s.recent.size() > limits.window_lines || s.recent_bytes > limits.window_bytes) {
            if (!overflowed(id, s, Overflow::Flood)) return false;
            s.skipping = false;  // the line was whole: the next one starts afresh
            return true;
        }
    }
    if (s.lines.line) s.lines.line(line);
    return find(id) && !m_stop;
}

void PollLoop::take_chunk(Id id, Stream& s, std::string_view chunk) {
    if (s.kind == Kind::Bytes) {
        if (s.bytes) s.bytes(chunk);
        return;
    }
    while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view part = chunk.substr(0, nl);
        if (s.skipping) {
            if (nl == std::string_view::npos) return;
            s.skipping = false;
        } else if (s.partial.size() + part.size() > s.limits.max_line) {
            if (!overflowed(id, s, Overflow::LongLine)) return;
            continue;  // passes over the rest of the line from here
        } else if (nl == std::string_view::npos) {
            s.partial.append(part);
            return;
        } else if (s.partial.empty()) {
            if (!take_line(id, s, part)) return;
        } else {
            s.partial.append(part);
            const std::string line = std::move(s.partial);
            s.partial.clear();
            if (!take_line(id, s, line)) return;
        }
        chunk.remove_prefix(nl + 1);
    }
}

void PollLoop::ended(Id id, Stream& s, int error) {
    s.removed = true;
    if (s.kind == Kind::Lines) {
        const std::string rest = s.skipping ? std::string() : std::move(s.partial);
        if (s.lines.end) s.lines.end(rest, error);
    } else if (s.bytes_end) {
        s.bytes_end(error);
    }
    (void)id;
}

bool PollLoop::read_once(Id id, Stream& s) {
    const ssize_t got = ::read(s.fd, m_buf, sizeof m_buf);
    if (got > 0) {
        take_chunk(id, s, std::string_view(m_buf, static_cast<size_t>(got)));
        return true;
    }
    if (got < 0 && errno == EINTR) return true;
    if (got < 0 && errno == EAGAIN) return false;
    ended(id, s, got == 0 ? 0 : errno);
    return false;
}

bool PollLoop::waiting_on_any() const {
    for (const auto& s : m_streams) {
        if (s && !s->removed && s->kind != Kind::Wake) return true;
    }
    return false;
}

PollLoop::Ended PollLoop::run(std::stop_token stop,
                              const std::function<Clock::time_point()>& round) {
    m_stop = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible()) {
        if (!m_token_wake) m_token_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const int wake = m_token_wake.get();
        on_stop.emplace(stop, std::function<void()>([wake] {
                            const uint64_t one = 1;
                            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
                        }));
    }
    std::vector<pollfd> fds;
    std::vector<Id> ids;
    for (;;) {
        if (stop.stop_requested()) return Ended::StopRequested;
        const Clock::time_point until = round ? round() : Clock::time_point::max();
        if (m_stop) return Ended::Stopped;
        if (stop.stop_requested()) return Ended::StopRequested;
        if (!waiting_on_any() && until == Clock::time_point::max()) return Ended::Idle;

        fds.clear();
        ids.clear();
        if (m_token_wake) fds.push_back({m_token_wake.get(), POLLIN, 0});
        const size_t first = fds.size();
        for (Id id = 0; id < m_streams.size(); ++id) {
            const Stream* s = m_streams[id].get();
            if (!s || s->removed || s->events == 0) continue;
            fds.push_back({s->fd, s->events, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), wait_ms(until)) < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return Ended::Failed;
        }
        if (first > 0 && fds[0].revents) empty_wake(m_token_wake.get());
        for (size_t i = 0; i < ids.size() && !m_stop; ++i) {
            const short revents = fds[first + i].revents;
            if (revents == 0) continue;
            const Id id = ids[i];
            Stream* s = find(id);
            if (!s) continue;
            switch (s->kind) {
                case Kind::Wake:
                    empty_wake(s->fd);
                    break;
                case Kind::Watch:
                    if (s->ready) s->ready(revents);
                    break;
                case Kind::Lines:
                case Kind::Bytes:
                    for (int r = 0; r < kReadsPerRound && !m_stop; ++r) {
                        s = find(id);
                        if (!s || !read_once(id, *s)) break;
                    }
                    break;
            }
        }
        // Streams added while handing over may have moved the table; what
        // was removed is let go here, once no callback refers to it.
        for (auto& s : m_streams) {
            if (s && s->removed) s.reset();
        }
        if (m_stop) return Ended::Stopped;
    }
}

bool write_some(int fd, std::string& queue) {
    while (!queue.empty()) {
        const ssize_t put = ::write(fd, queue.data(), queue.size());
        if (put > 0) {
            queue.erase(0, static_cast<size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        return put < 0 && errno == EAGAIN;
    }
    return true;
}

}  // namespace tinkerholt::sys

#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.h"

namespace tinkerholt::sys {

// One thread's wait on a few non-blocking descriptors (pipes, sockets): each
// stream is read into a buffer of its own and handed over in complete lines,
// or as its bytes come; others are waited on for whatever their owner wants.
// Every callback runs on the thread inside run(), and may add and remove
// streams or end the run. The loop closes no descriptor: their owners do.
class PollLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Id = size_t;

    // What one stream read in lines may send.
    struct LineLimits {
        // A longer line (its end of line not counted) is over-long.
        size_t max_line = SIZE_MAX;
        // More lines, or more bytes of lines, than these within `window` is
        // a flood. A zero window counts none.
        std::chrono::milliseconds window{0};
        size_t window_lines = SIZE_MAX;
        size_t window_bytes = SIZE_MAX;
    };
    enum class Overflow { LongLine, Flood };

    struct LineHandlers {
        // Each complete line, without its end of line.
        std::function<void(std::string_view line)> line = {};
        // A line went past a limit. The stream then passes over the rest of
        // that line, unless the handler removes it or ends the run. None:
        // over-long lines are passed over silently.
        std::function<void(Overflow what)> overflow = {};
        // The stream ended (its end of file, or `error` when a read failed)
        // with `rest`, what came after its last end of line. It has been
        // removed by then.
        std::function<void(std::string_view rest, int error)> end = {};
    };

    PollLoop();
    ~PollLoop();
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    Id read_lines(int fd, LineLimits limits, LineHandlers handlers);
    // Reads `fd` as it comes; `end` as for lines.
    Id read_bytes(int fd, std::function<void(std::string_view bytes)> bytes,
                  std::function<void(int error)> end = {});
    // Waits for `events` on `fd` and hands over what came (POLLHUP and
    // POLLERR among them). No events: not waited on until set_events.
    Id watch(int fd, short events, std::function<void(short revents)> ready);
    void set_events(Id id, short events);
    // A pipe or eventfd that only wakes the loop; emptied each time.
    void wake_on(int fd);
    // Takes a stream out of the loop; nothing more is read or handed over.
    void remove(Id id);
    // Reads what a stream holds now, up to its end or what the descriptor
    // has at this moment, as the stream's own reads would.
    void drain(Id id);
    // Ends the run once the callback that asks returns.
    void stop();

    enum class Ended {
        Stopped,        // stop()
        StopRequested,  // the run's stop token
        Idle,           // nothing left to wait on but wake descriptors, nor a time
        Failed,         // poll failed: error()
    };
    // Waits and hands over until one of the ends above. Before each wait
    // `round` runs (it may stop the loop) and says until when to wait at
    // most; none, or Clock::time_point::max(): until something happens.
    Ended run(std::stop_token stop = {}, const std::function<Clock::time_point()>& round = {});
    int error() const { return m_error; }

private:
    enum class Kind { Lines, Bytes, Watch, Wake };
    struct Stream {
        Kind kind;
        int fd;
        short events = POLLIN;
        bool removed = false;
        LineLimits limits = {};
        LineHandlers lines = {};
        std::function<void(std::string_view)> bytes = {};
        std::function<void(int)> bytes_end = {};
        std::function<void(short)> ready = {};
        std::string partial = {};                                      // the line begun
        bool skipping = false;                                         // in a line past its limit
        std::deque<std::pair<Clock::time_point, size_t>> recent = {};  // lines in the window
        size_t recent_bytes = 0;
    };

    Id add(std::unique_ptr<Stream> stream);
    Stream* find(Id id);
    // One read of a stream; false once there is nothing more to read now.
    bool read_once(Id id, Stream& s);
    void take_chunk(Id id, Stream& s, std::string_view chunk);
    // A complete line; false when the stream or run ended on it.
    bool take_line(Id id, Stream& s, std::string_view line);
    void ended(Id id, Stream& s, int error);
    bool overflowed(Id id, Stream& s, Overflow what);
    bool waiting_on_any() const;

    std::vector<std::unique_ptr<Stream>> m_streams;  // by Id; removed ones left empty
    bool m_stop = false;
    int m_error = 0;
    UniqueFd m_token_wake;  // an eventfd the run's stop token writes
    char m_buf[65536];
};

// Writes what it can of `queue` to the non-blocking `fd` and drops what went.
// False when `fd` cannot be written any more (its reader is gone); true too
// when it takes nothing right now.
bool write_some(int fd, std::string& queue);

}  // namespace tinkerholt::sys

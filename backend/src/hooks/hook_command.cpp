#include "hooks/hook_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hooks/event.h"
#include "hooks/event_log.h"
#include "sys/clock.h"

namespace tinkerholt::hooks {
namespace {

using Clock = std::chrono::steady_clock;

// Everything on `fd` up to end of input; false when it did not end in time
// or could not be read. Past `limit` bytes the rest is read and thrown away,
// so Claude Code never sees a closed pipe.
bool read_all(int fd, std::string& out, Clock::time_point deadline, bool& too_big) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() + static_cast<size_t>(n) > kMaxInputBytes) {
                too_big = true;
                out.clear();
            }
            if (!too_big) out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
}

}  // namespace

bool read_input(int in_fd, std::string& out, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    // Non-blocking reads bounded by the deadline: a terminal or a pipe that
    // never closes must not hold Claude Code up.
    const int flags = ::fcntl(in_fd, F_GETFL);
    if (flags >= 0) ::fcntl(in_fd, F_SETFL, flags | O_NONBLOCK);
    bool too_big = false;
    const bool complete = read_all(in_fd, out, deadline, too_big);
    if (flags >= 0) ::fcntl(in_fd, F_SETFL, flags);
    return complete && !too_big;
}

int run_hook(int in_fd, std::chrono::milliseconds patience) {
    const uint64_t now = sys::now_ms();
    std::string input;
    if (!read_input(in_fd, input, patience)) return 0;

    auto event = parse_hook_input(input, now);
    if (!event) return 0;
    if (auto dir = state_dir()) append_line(*dir, event_line(*event));
    return 0;
}

}  // namespace tinkerholt::hooks

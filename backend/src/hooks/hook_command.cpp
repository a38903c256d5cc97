#include "hooks/hook_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>

#include "hooks/answer_wire.h"
#include "hooks/event.h"
#include "hooks/event_log.h"
#include "sys/clock.h"
#include "sys/fd.h"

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

// Milliseconds left until `deadline`, at least 0.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// Hands the prompt to the app answering in `dir`: the connection, or none
// when no app of ours answers there now.
sys::UniqueFd offer(const PermissionAsk& ask, const std::filesystem::path& dir, uid_t app_uid) {
    sys::UniqueFd fd = connect_to_app(dir, app_uid);
    const std::string line = ask_line(ask);
    if (!fd || ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(line.size())) {
        return {};
    }
    return fd;
}

// The app's answer on `fd` by `deadline`; none when it hangs up, says
// anything but an answer line, or is too slow.
std::optional<Answer> await_answer(int fd, Clock::time_point deadline) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<size_t>(n));
        const size_t nl = got.find('\n');
        if (nl != std::string::npos) return parse_answer_line(std::string_view(got).substr(0, nl));
        if (got.size() > kMaxWireLine) return std::nullopt;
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

HookOptions hook_options(int argc, char** args) {
    HookOptions options;
    constexpr std::string_view kTimeout = "--timeout=";
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = args[i] ? args[i] : "";
        if (!arg.starts_with(kTimeout)) continue;
        const std::string_view digits = arg.substr(kTimeout.size());
        int seconds = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (ec == std::errc() && end == digits.data() + digits.size() && seconds > 0 &&
            seconds <= 24 * 3600) {
            options.answer_timeout = std::chrono::seconds(seconds);
        }
    }
    return options;
}

int run_hook(int in_fd, const HookOptions& options) {
    const auto started = Clock::now();
    const uint64_t now = sys::now_ms();
    std::string input;
    if (!read_input(in_fd, input, options.patience)) return 0;

    auto event = parse_hook_input(input, now);
    if (!event) return 0;
    // A prompt the village may answer is handed over before the event is
    // logged, so the app knows it by the time the event makes the session
    // wait and its notification goes out.
    sys::UniqueFd app;
    Clock::time_point answer_by;
    // What "always" saves: the suggestion Claude Code made, kept here, so
    // that nothing the app says can become a rule.
    std::string suggestion;
    if (event->kind == EventKind::PermissionRequest && options.answer_timeout) {
        auto ask = parse_permission_ask(input, &suggestion);
        auto dir = options.answers_dir ? options.answers_dir : answers_dir();
        auto wait = answer_wait(*options.answer_timeout, false);
        if (ask && !ask->agent_id.empty()) wait = std::min(wait, options.subagent_wait);
        answer_by = started + wait;
        if (ask && dir && Clock::now() < answer_by) app = offer(*ask, *dir, options.app_uid);
    }
    if (auto dir = state_dir()) append_line(*dir, event_line(*event));
    if (!app) return 0;
    // Claude Code may have stopped reading our output: that must not end us
    // with a signal, and nothing is printed then anyway.
    std::signal(SIGPIPE, SIG_IGN);
    const auto answer = await_answer(app.get(), answer_by);
    if (answer) sys::write_all(options.out_fd, decision_output(*answer, suggestion));
    return 0;
}

}  // namespace tinkerholt::hooks

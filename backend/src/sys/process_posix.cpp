#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "sys/fd.h"
#include "sys/poll_loop.h"
#include "sys/process.h"
#include "sys/stop.h"

extern char** environ;

namespace tinkerholt::sys {
namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn file actions and attributes, destroyed on scope exit.
struct SpawnActions {
    posix_spawn_file_actions_t value;
    SpawnActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> env;
    std::map<std::string, std::string> overrides(add.begin(), add.end());
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (overrides.count(name)) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

std::string error_text(int err) { return std::strerror(err); }

// How often a run looks whether the child itself has ended while its output
// pipes are still open.
constexpr int kEndCheckMs = 50;

// The process groups of children still running. When this program exits (a
// Quit while a tool hangs, say) they are killed, so no tool outlives it.
struct RunningGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
};

RunningGroups& running_groups() {
    static auto* groups = new RunningGroups;  // never destroyed: used at exit
    return *groups;
}

void end_running_groups() {
    auto& running = running_groups();
    std::lock_guard lock(running.mutex);
    for (pid_t group : running.groups) ::kill(-group, SIGKILL);
}

void track_group(pid_t pid) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(end_running_groups); });
    auto& running = running_groups();
    std::lock_guard lock(running.mutex);
    running.groups.insert(pid);
}

void untrack_group(pid_t pid) {
    auto& running = running_groups();
    std::lock_guard lock(running.mutex);
    running.groups.erase(pid);
}

// Whether the child has ended, leaving it unreaped: its id, which also names
// its group, stays taken until the run reaps it.
bool has_ended(pid_t pid, bool wait) {
    for (;;) {
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                                WEXITED | WNOWAIT | (wait ? 0 : WNOHANG));
        if (rc == 0) return info.si_pid == pid;
        if (errno != EINTR) return true;  // nothing left to wait for
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> listing_locale_env() {
    return {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}};
}

namespace {

// A child started with pipes on the chosen standard streams.
struct Spawned {
    pid_t pid = -1;
    UniqueFd in;   // write end, when asked for
    UniqueFd out;  // read ends
    UniqueFd err;
};

// Starts `spec`'s program in a process group of its own, standard input
// from a pipe (`input_pipe`) or /dev/null, both outputs into pipes, and
// tracks its group so that it ends with this program. The OS error text when
// it cannot.
Result<Spawned> spawn_child(const RunSpec& spec, bool input_pipe) {
    // A write into a pipe whose reader is gone must not kill the app.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    std::optional<Pipe> in_pipe;
    if (input_pipe) in_pipe = make_pipe();
    if (!out_pipe || !err_pipe || (input_pipe && !in_pipe)) return fail(error_text(errno));

    SpawnActions actions;
    if (in_pipe) {
        posix_spawn_file_actions_adddup2(&actions.value, in_pipe->read_end.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions.value, out_pipe->write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions.value, err_pipe->write_end.get(), 2);

    // The child starts with default signal handling, whatever the app set.
    SpawnAttr attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr.value, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A child of its own group: whatever it starts goes with it when it is
    // killed, and nothing of it keeps the output pipes open afterwards.
    posix_spawnattr_setpgroup(&attr.value, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr.value, flags);

    std::vector<std::string> argv_store;
    argv_store.push_back(spec.program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store = build_environment(spec.env_add);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (spec.program.empty()) return fail(error_text(ENOENT));

    // posix_spawnp searches the PATH of this process, which is the inherited
    // search path; the added variables only reach the child.
    Spawned child;
    int rc = posix_spawnp(&child.pid, spec.program.c_str(), &actions.value, &attr.value,
                          argv.data(), envp.data());
    if (rc != 0) return fail(error_text(rc));
    track_group(child.pid);
    if (in_pipe) child.in = std::move(in_pipe->write_end);
    child.out = std::move(out_pipe->read_end);
    child.err = std::move(err_pipe->read_end);
    return child;
}

}  // namespace

RunResult run_process(const RunSpec& spec) {
    RunResult result;
    auto spawned = spawn_child(spec, spec.stdin_data.has_value());
    if (!spawned) {
        result.start_error = spawned.error();
        return result;
    }
    const pid_t pid = spawned->pid;
    result.started = true;
    // The work this run is part of was called off (the app is quitting): the
    // child and all it started end now, which closes their outputs.
    std::stop_callback on_stop(current_stop(), [pid] { ::kill(-pid, SIGKILL); });

    // Feed standard input and drain both outputs together so that no pipe
    // fills up and blocks the child.
    const std::string empty_input;
    const std::string& input = spec.stdin_data ? *spec.stdin_data : empty_input;
    size_t written = 0;
    UniqueFd in_fd = std::move(spawned->in);
    if (in_fd.get() >= 0) {
        ::fcntl(in_fd.get(), F_SETFL, ::fcntl(in_fd.get(), F_GETFL) | O_NONBLOCK);
        if (input.empty()) in_fd.reset();
    }
    UniqueFd out_fd = std::move(spawned->out);
    UniqueFd err_fd = std::move(spawned->err);
    // Reads never wait: once the child has ended, what is left in a pipe that
    // a process it started still holds open is taken as it is.
    for (const UniqueFd* fd : {&out_fd, &err_fd}) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    using Clock = std::chrono::steady_clock;
    const bool limited = spec.time_limit.has_value();
    const Clock::time_point deadline =
        Clock::now() + spec.time_limit.value_or(std::chrono::milliseconds{});

    PollLoop loop;
    // Both outputs are kept whole, up to the limit on the two together.
    auto output = [&](std::string& sink) {
        return [&](std::string_view bytes) {
            sink.append(bytes);
            if (result.out.size() + result.err.size() > spec.output_limit) {
                result.too_much_output = true;
                loop.stop();
            }
        };
    };
    const PollLoop::Id out_id =
        loop.read_bytes(out_fd.get(), output(result.out), [&](int) { out_fd.reset(); });
    const PollLoop::Id err_id =
        loop.read_bytes(err_fd.get(), output(result.err), [&](int) { err_fd.reset(); });
    PollLoop::Id in_id = 0;
    if (in_fd) {
        in_id = loop.watch(in_fd.get(), POLLOUT, [&](short revents) {
            // A child that closed its input early gives EPIPE (SIGPIPE is
            // ignored, see below); the rest of the input is dropped.
            bool done = revents & (POLLERR | POLLHUP);
            if (!done) {
                ssize_t put = ::write(in_fd.get(), input.data() + written, input.size() - written);
                if (put > 0) written += static_cast<size_t>(put);
                done = (put < 0 && errno != EINTR && errno != EAGAIN) || written >= input.size();
            }
            if (done) {
                loop.remove(in_id);
                in_fd.reset();
            }
        });
    }
    bool ended = false;  // the child has ended (not yet reaped)
    loop.run({}, [&] {
        if (has_ended(pid, false)) {
            // All it wrote is in the pipes by now; a process it started may
            // hold them open, but the reply is complete.
            loop.drain(out_id);
            if (!result.too_much_output) loop.drain(err_id);
            ended = true;
            loop.stop();
        } else if (!out_fd && !err_fd && !in_fd) {
            loop.stop();
        } else if (limited && Clock::now() >= deadline) {
            result.timed_out = true;
            loop.stop();
        }
        // Woken now and then to see whether the child itself has ended.
        const auto look = Clock::now() + std::chrono::milliseconds(kEndCheckMs);
        return limited ? std::min(look, deadline) : look;
    });

    // A child that closed its outputs may still run; wait for its end until
    // the deadline as well.
    while (!ended && limited && !result.timed_out && !result.too_much_output) {
        if (has_ended(pid, false)) {
            ended = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        ::usleep(2000);
    }
    if (result.timed_out || result.too_much_output) ::kill(-pid, SIGKILL);
    if (!ended) has_ended(pid, true);
    // Not reaped yet, so its group id is still its own.
    if (spec.leftovers == Leftovers::End) ::kill(-pid, SIGKILL);
    // Reaped only after it is no longer tracked, so its id (and group) cannot
    // be taken by another process while the exit handler may still kill it.
    untrack_group(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status) && !result.timed_out && !result.too_much_output) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

Result<Child> Child::start(const RunSpec& spec) {
    auto spawned = spawn_child(spec, true);
    if (!spawned) return Error{spawned.error()};
    Child child;
    child.m_pid = spawned->pid;
    child.m_in = std::move(spawned->in);
    child.m_out = std::move(spawned->out);
    child.m_err = std::move(spawned->err);
    for (const UniqueFd* fd : {&child.m_in, &child.m_out, &child.m_err}) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_in(std::move(other.m_in)),
      m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)),
      m_ended(std::exchange(other.m_ended, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_in = std::move(other.m_in);
        m_out = std::move(other.m_out);
        m_err = std::move(other.m_err);
        m_ended = std::exchange(other.m_ended, std::nullopt);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    m_in.reset();
    m_out.reset();
    m_err.reset();
    if (m_pid > 0 && !m_ended) {
        kill();
        ended(true);
    }
    m_pid = -1;
}

void Child::kill() {
    if (m_pid > 0 && !m_ended) ::kill(-m_pid, SIGKILL);
}

std::optional<Child::Ended> Child::ended(bool block) {
    if (m_ended || m_pid <= 0) return m_ended;
    if (!has_ended(m_pid, block)) return std::nullopt;
    // Reaped only once it is no longer tracked (see run_process).
    untrack_group(m_pid);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    Ended end;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.code = WEXITSTATUS(status);
    }
    m_ended = end;
    return m_ended;
}

}  // namespace tinkerholt::sys

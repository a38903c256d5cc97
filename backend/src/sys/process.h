#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/fd.h"
#include "sys/result.h"

namespace tinkerholt::sys {

// The most a tool may print (standard output and error together) before it
// is stopped: tools answer in a few lines, and no tool can make the program
// hold what it prints without end.
inline constexpr size_t kToolOutputLimit = 4 << 20;

// One child process to run: a bare program name looked up on the inherited
// PATH (or a path containing '/'), an argument vector (never a shell), extra
// environment variables added to (or replacing those of) the inherited ones,
// and optional standard input. The child runs in a process group of its own.
// With a time limit, a child still running when it is up is killed together
// with everything it started and the run ends at once. A child that prints
// more than `output_limit` bytes is killed the same way. A child still
// running when this program exits (a Quit while a tool hangs) is killed
// with its group.
// What becomes of the processes a child started and left running when it
// ends: kept (a launcher's browser), or ended with its process group.
enum class Leftovers { Keep, End };

struct RunSpec {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_add;
    std::optional<std::string> stdin_data;
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
    size_t output_limit = kToolOutputLimit;
    Leftovers leftovers = Leftovers::Keep;
};

struct RunResult {
    bool started = false;
    std::string start_error;       // strerror text when the program could not start
    bool exited = false;           // ended by exit() rather than by a signal
    int exit_code = -1;            // valid when exited
    std::string out;               // whole standard output, raw bytes
    std::string err;               // whole standard error, raw bytes
    bool timed_out = false;        // killed when its time limit was up
    bool too_much_output = false;  // killed when it printed past its output limit

    bool success() const { return started && exited && exit_code == 0; }
};

// Runs the program to its end, collecting both outputs whole (up to the
// output limit). The run ends when the program itself ends, even if a
// process it started still holds its output open. Writes stdin_data (if any)
// and closes standard input; without stdin_data the child reads from
// /dev/null. Never throws; a start failure is reported in the result with the
// operating system's error text.
RunResult run_process(const RunSpec& spec);

// A program that runs beside this one and talks through pipes for as long as
// it lives (a remote host's feed through ssh), where run_process would wait
// for its end. Its standard input, output and error are pipes, non-blocking
// on this side, for the caller to poll. It runs in a process group of its
// own and is killed with that group when this program exits or the object
// is destroyed.
class Child {
public:
    // Starts `spec.program` with `spec.args` and `spec.env_add`; its other
    // fields are not used. The operating system's error text when it cannot.
    static Result<Child> start(const RunSpec& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // kill(), then waits for it

    int in() const { return m_in.get(); }
    int out() const { return m_out.get(); }
    int err() const { return m_err.get(); }
    void close_in() { m_in.reset(); }

    // Kills it and everything it started. Nothing once it has been reaped.
    void kill();

    // How it ended: by exit() with `code`, or by a signal.
    struct Ended {
        bool exited = false;
        int code = -1;
    };
    // Whether it has ended; with `block`, waits until it has. It is reaped
    // once, and the answer kept.
    std::optional<Ended> ended(bool block);

private:
    Child() = default;
    void release();

    pid_t m_pid = -1;
    UniqueFd m_in, m_out, m_err;
    std::optional<Ended> m_ended;
};

// The environment for tools whose output is parsed: LC_ALL and LANG set to
// en_US.UTF-8.
std::vector<std::pair<std::string, std::string>> listing_locale_env();

}  // namespace tinkerholt::sys

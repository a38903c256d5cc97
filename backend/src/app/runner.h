#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "ports/bridge.h"

namespace tinkerholt {

// The rejection a call gets when a newer call of its kind replaced it before
// it ran. The page says nothing about it: the newer call answers.
inline constexpr const char* kSuperseded = "superseded";

// Runs the calls of one command kind (focusing a terminal, checking for an
// update) on a thread of its own, so that none of them waits on the UI thread
// or the server loop, and two clicks never drive the same tools at once: one
// call runs, at most `waiting` wait (one unless told), and a newer call
// replaces the oldest waiting one when they are that many.
class CommandRunner {
public:
    // Runs on the runner's thread. Its stop token is requested at stop();
    // child processes it starts end with it (see sys::ScopedStop).
    using Work = std::function<CommandResult(std::stop_token)>;

    explicit CommandRunner(size_t waiting = 1);
    ~CommandRunner();  // stop() with a short limit
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Runs `work` once the calls before it are done, and passes its result
    // to `reply`. A call replaced as above gets kSuperseded at once. After stop() nothing is run or
    // answered.
    void submit(Work work, CommandReply reply);

    // Takes no more calls, drops the waiting one, asks the running one to
    // stop and waits for it up to `limit`. No reply is made after this
    // returns. True when the thread has ended; false when the call did not
    // give up in time (it is left behind, holding only its own state).
    bool stop(std::chrono::milliseconds limit);

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    // Shared with the thread, which may outlive the runner.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace tinkerholt

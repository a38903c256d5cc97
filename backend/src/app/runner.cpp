#include "app/runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "sys/stop.h"

namespace tinkerholt {

struct CommandRunner::State {
    struct Call {
        Work work;
        CommandReply reply;
    };
    std::mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable_any idle;
    std::stop_source stop;
    std::deque<Call> waiting;
    size_t most = 1;        // calls that may wait
    bool stopped = false;   // takes no more calls and answers nothing
    bool finished = false;  // the thread has left run()
};

namespace {

void answer(const CommandReply& reply, const CommandResult& result) {
    if (!reply) return;
    try {
        reply(result);
    } catch (...) {
    }
}

}  // namespace

CommandRunner::CommandRunner(size_t waiting) : m_state(std::make_shared<State>()) {
    m_state->most = std::max<size_t>(waiting, 1);
    m_thread = std::thread([state = m_state] { run(state); });
}

CommandRunner::~CommandRunner() { stop(std::chrono::milliseconds(500)); }

void CommandRunner::submit(Work work, CommandReply reply) {
    std::optional<State::Call> replaced;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopped) return;
        if (m_state->waiting.size() >= m_state->most) {
            replaced = std::move(m_state->waiting.front());
            m_state->waiting.pop_front();
        }
        m_state->waiting.push_back(State::Call{std::move(work), std::move(reply)});
    }
    m_state->wake.notify_one();
    if (replaced) answer(replaced->reply, CommandResult::reject(kSuperseded));
}

void CommandRunner::run(const std::shared_ptr<State>& state) {
    const std::stop_token stop = state->stop.get_token();
    for (;;) {
        State::Call call;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, stop, [&] { return !state->waiting.empty(); });
            if (stop.stop_requested() || state->waiting.empty()) break;
            call = std::move(state->waiting.front());
            state->waiting.pop_front();
        }
        CommandResult result;
        try {
            sys::ScopedStop scope(stop);
            result = call.work(stop);
        } catch (const std::exception& e) {
            result = CommandResult::reject(std::string("command failed: ") + e.what());
        } catch (...) {
            result = CommandResult::reject("command failed");
        }
        // Under the lock, so that stop() returning means no reply is under
        // way into a front end that is about to go.
        std::lock_guard lock(state->mutex);
        if (!state->stopped) answer(call.reply, result);
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->idle.notify_all();
}

bool CommandRunner::stop(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
        m_state->waiting.clear();
    }
    m_state->stop.request_stop();
    if (!m_thread.joinable()) return true;
    bool finished;
    {
        std::unique_lock lock(m_state->mutex);
        finished = m_state->idle.wait_for(lock, limit, [&] { return m_state->finished; });
    }
    if (finished) {
        m_thread.join();
        return true;
    }
    m_thread.detach();
    return false;
}

}  // namespace tinkerholt

#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "fleet/publish.h"
#include "sessions/session.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace tinkerholt {

// Stands between the command workers and the shell: answers and events from
// a worker pass through it, and once it is closed they are dropped. Closing
// waits only for a call into the shell already under way (a post, never a
// tool or the network), so the shell may go away right after.
class CommandGate : public std::enable_shared_from_this<CommandGate> {
public:
    // Runs `into_shell` unless closed. Any thread.
    void pass(const std::function<void()>& into_shell);
    void close();
    bool closed() const;

    // Worker threads still running a command body (a hung tool, say).
    size_t in_flight() const { return m_in_flight.load(); }

    // Runs `body(args)` on a new detached thread and passes its result to
    // `reply` through the gate. The gate must be owned by a shared_ptr.
    AsyncCommandFn on_worker(CommandFn body);

    // The same, where a newer call replaces one still running: the earlier
    // call's own result is dropped, and it is answered together with the
    // newest call, with the newest call's result.
    AsyncCommandFn newest_wins(CommandFn body);

private:
    struct Latest;
    void start(std::function<void()> work);

    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::atomic<size_t> m_in_flight{0};
};

// Registers the page's commands; `refresh` and `purge_stale` tick with
// copies of `inputs`. `shell` and `store` must outlive `bridge`,
// or the returned gate must be closed before `shell` goes away: the commands
// that wait on a tool or the network (`check_update`, `refresh_usage`,
// `focus_session`) answer from worker threads through it.
std::shared_ptr<CommandGate> register_commands(Bridge& bridge, Shell& shell,
                                               const StoreHandle& store, const FleetInputs& inputs);

}  // namespace tinkerholt

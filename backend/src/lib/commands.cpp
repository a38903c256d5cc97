#include "lib/commands.h"

#include <thread>
#include <vector>

#include "fleet/publish.h"
#include "focus/focus_command.h"
#include "shell/lang.h"
#include "update/update_command.h"
#include "usage/usage_command.h"

namespace tinkerholt {

namespace {

CommandResult run_body(const CommandFn& body, const std::vector<std::string>& args) {
    try {
        return body(args);
    } catch (const std::exception& e) {
        return CommandResult::reject(std::string("command failed: ") + e.what());
    } catch (...) {
        return CommandResult::reject("command failed");
    }
}

}  // namespace

void CommandGate::pass(const std::function<void()>& into_shell) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    try {
        into_shell();
    } catch (...) {
    }
}

void CommandGate::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

bool CommandGate::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void CommandGate::start(std::function<void()> work) {
    // Detached: Quit never waits for a tool or a request. The thread keeps the
    // gate alive through the work's own captures.
    ++m_in_flight;
    try {
        std::thread([self = shared_from_this(), work = std::move(work)] {
            work();
            --self->m_in_flight;
        }).detach();
    } catch (...) {
        --m_in_flight;
        throw;
    }
}

AsyncCommandFn CommandGate::on_worker(CommandFn body) {
    auto shared_body = std::make_shared<CommandFn>(std::move(body));
    return [self = shared_from_this(), shared_body](std::vector<std::string> args,
                                                    CommandReply reply) {
        self->start(
            [gate = self.get(), shared_body, args = std::move(args), reply = std::move(reply)] {
                CommandResult result = run_body(*shared_body, args);
                gate->pass([&] { reply(result); });
            });
    };
}

struct CommandGate::Latest {
    std::mutex mutex;
    unsigned long long newest = 0;
    std::vector<CommandReply> waiting;
};

AsyncCommandFn CommandGate::newest_wins(CommandFn body) {
    auto latest = std::make_shared<Latest>();
    auto shared_body = std::make_shared<CommandFn>(std::move(body));
    return [self = shared_from_this(), shared_body, latest](std::vector<std::string> args,
                                                            CommandReply reply) {
        unsigned long long mine = 0;
        {
            std::lock_guard lock(latest->mutex);
            mine = ++latest->newest;
            latest->waiting.push_back(std::move(reply));
        }
        try {
            self->start([gate = self.get(), shared_body, latest, mine, args = std::move(args)] {
                CommandResult result = run_body(*shared_body, args);
                std::vector<CommandReply> replies;
                {
                    std::lock_guard lock(latest->mutex);
                    if (latest->newest != mine) return;  // replaced; the newer one answers
                    replies.swap(latest->waiting);
                }
                gate->pass([&] {
                    for (const auto& r : replies) r(result);
                });
            });
        } catch (...) {
            std::lock_guard lock(latest->mutex);
            latest->waiting.pop_back();
            if (latest->newest == mine) --latest->newest;
            throw;
        }
    };
}

std::shared_ptr<CommandGate> register_commands(Bridge& bridge, Shell& shell,
                                               const StoreHandle& store,
                                               const FleetInputs& inputs) {
    using Args = std::vector<std::string>;
    auto gate = std::make_shared<CommandGate>();

    // Both publish "fleet-update" before they answer.
    bridge.add("refresh", {}, [&shell, store, inputs](const Args&) {
        refresh(shell, store, inputs);
        return CommandResult::answer();
    });
    bridge.add("purge_stale", {}, [&shell, store, inputs](const Args&) {
        purge_stale(shell, store, inputs);
        return CommandResult::answer();
    });

    bridge.add("set_lang", {"lang"}, [&shell](const Args& args) {
        set_lang_value(args[0]);
        shell.set_menu_labels(tr("Tinkerholt を開く", "Open Tinkerholt"), tr("終了", "Quit"));
        return CommandResult::answer();
    });

    register_focus(bridge);
    register_usage(bridge, [&shell, gate](const std::string& json) {
        gate->pass([&] { shell.emit("usage-update", json); });
    });
    register_update(bridge);

    // These wait on the network or a child process: never on the calling
    // (UI) thread. A second click on an agent replaces a focus still running
    // instead of queueing behind it.
    auto worker = [&](CommandFn body) { return gate->on_worker(std::move(body)); };
    bridge.make_async("check_update", worker);
    bridge.make_async("refresh_usage", worker);
    bridge.make_async("focus_session",
                      [&](CommandFn body) { return gate->newest_wins(std::move(body)); });
    return gate;
}

}  // namespace tinkerholt

#pragma once

#include <memory>
#include <thread>

#include "app/commands.h"
#include "app/front_end.h"
#include "fleet/publish.h"
#include "ports/bridge.h"
#include "remote/hosts.h"
#include "remote/hosts_file.h"
#include "sessions/session.h"
#include "sys/result.h"

namespace tinkerholt {

// Whether the app answers permission prompts from the village.
enum class Answering { Off, On };

// The running app behind a front end: the store, the fleet worker, the
// watchers, the usage worker, the command runners and the page's commands.
class App {
public:
    ~App();  // stop()
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The page's commands; a front end may add or replace its own before it
    // dispatches the first call.
    Bridge& bridge() { return m_bridge; }

    // Whether permission prompts are answered, when start_app was asked to:
    // the reason when they cannot be.
    const Result<void>& answering() const { return m_answering; }

    // Releases the prompts' waiting hooks, stops the runners (a call that
    // hangs is given up on after a short wait) and the workers. Nothing reaches the front end after
    // it returns. False when a call did not give up in time: it is left running, and the process
    // should end without tearing down what it may still use.
    bool stop();

private:
    friend Result<std::unique_ptr<App>> start_app(FrontEnd& front, FleetInputs inputs,
                                                  Answering answering,
                                                  std::optional<std::filesystem::path> hosts);
    App() = default;

    StoreHandle m_store = std::make_shared<Store>();
    std::shared_ptr<hooks::AnswerBroker> m_answers;  // null when not answering
    Result<void> m_answering;
    // This machine's fleet and the other machines' merged, and the hosts'
    // connections.
    std::unique_ptr<remote::FleetMerger> m_merger;
    std::unique_ptr<remote::RemoteHosts> m_hosts;
    Bridge m_bridge;
    CommandRunners m_runners;
    std::unique_ptr<FleetWorker> m_fleet;  // the watchers nudge it
    std::jthread m_watcher;
    std::jthread m_hook_events;
    std::jthread m_usage;
    bool m_stopped = false;
    bool m_all_stopped = true;
};

// Starts the app behind `front`, in this order: seeds the store from the
// transcripts folder of `inputs` (when there is one), takes the fleet
// worker's first look and publishes it (so what the front end shows at once
// is the fleet, not a village not looked at yet), starts the watcher, the
// hooks' log watch and the usage worker, and registers the page's commands.
// A transcripts folder that does not exist yet is waited for and seeded
// when it appears. With answering on, it also listens for the permission
// prompts of Claude Code's hooks (see answering()) and registers
// `answer_request`. The machines named in the `hosts` file (followed while
// the app runs; none: this machine alone) join the fleet. Fails only when a
// thread cannot start.
Result<std::unique_ptr<App>> start_app(
    FrontEnd& front, FleetInputs inputs = machine_fleet_inputs(),
    Answering answering = Answering::Off,
    std::optional<std::filesystem::path> hosts = remote::hosts_file_path());

// Says on standard error, once, why the file that keeps the cleared
// sessions is not used, when it is not (another user's, a link, ...).
void say_cleared_refusal(const FleetInputs& inputs);

}  // namespace tinkerholt

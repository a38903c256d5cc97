#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "app/front_end.h"
#include "fleet/publish.h"
#include "fleet/publisher.h"
#include "ports/bridge.h"
#include "remote/hosts.h"
#include "remote/hosts_file.h"
#include "sessions/session.h"
#include "sys/result.h"

namespace tinkerholt {

// Whether the app answers permission prompts from the village.
enum class Answering { Off, On };
// Whether the usage worker runs: the page's usage bar needs it, another
// machine reading the feed does not.
enum class UsageMeter { Off, On };

// What start_app starts.
struct AppOptions {
    // What this machine's fleet is computed from: Claude Code's sessions, and
    // each other kind of agent's (which share its hooks and answers).
    FleetInputs inputs = machine_fleet_inputs();
    std::vector<FleetInputs> other_agents = other_agents_fleet_inputs();
    // With answering on, the village also shows the other machines' prompts
    // and types replies and choices into the agents' terminals.
    Answering answering = Answering::Off;
    // Who answers on this machine when another Tinkerholt would too.
    hooks::AnswerRole answer_role = hooks::AnswerRole::App;
    // The hosts file whose machines join the fleet, followed while the app
    // runs; none: this machine alone.
    std::optional<std::filesystem::path> hosts = remote::hosts_file_path();
    UsageMeter usage = UsageMeter::On;
};

// The running app behind a front end: the store, the publisher and its
// sources (this machine's Claude Code pipeline, each host of the hosts
// file), the watchers, the usage worker, the command runners and the
// command table.
class App {
public:
    ~App();  // stop()
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The command table, for the front end's page messages.
    const Bridge& bridge() const { return m_bridge; }

    // Whether permission prompts are answered, when start_app was asked to:
    // the reason when they cannot be.
    const Result<void>& answering() const { return m_answering; }

    // Releases the prompts' waiting hooks, stops the runners (a call that
    // hangs is given up on after a short wait) and the workers. Nothing reaches the front end after
    // it returns. False when a call did not give up in time: it is left running, and the process
    // should end without tearing down what it may still use.
    bool stop();

private:
    friend Result<std::unique_ptr<App>> start_app(FrontEnd& front, AppOptions options);
    App() = default;

    std::shared_ptr<hooks::AnswerBroker> m_answers;  // null when not answering
    Result<void> m_answering;
    // The fleet's one publisher and its sources: this machine's agents, one
    // kind each (fed by a fleet worker each), and the hosts' connections.
    std::unique_ptr<FleetPublisher> m_publisher;
    struct Agents {
        std::unique_ptr<FleetPublisher::Source> source;
        StoreHandle store;
        std::unique_ptr<FleetWorker> fleet;  // its watcher nudges it
        std::jthread watcher;
    };
    std::vector<Agents> m_agents;  // Claude Code's first
    LocalFleet m_fleet;
    std::unique_ptr<remote::RemoteHosts> m_hosts;
    Bridge m_bridge;
    CommandRunners m_runners;
    std::jthread m_hook_events;
    std::jthread m_usage;
    bool m_stopped = false;
    bool m_all_stopped = true;
};

// Starts the app behind `front`, in this order: seeds the store from the
// transcripts folder of the inputs (when there is one), follows the hosts
// file, takes the fleet worker's first look and publishes it (so what the
// front end shows at once is the fleet, not a village not looked at yet),
// starts the watcher, the hooks' log watch and the usage worker, and
// registers the command table. A transcripts folder that does not exist yet
// is waited for and seeded when it appears. With answering on, it also
// listens for the permission prompts of Claude Code's hooks (see
// answering()). Fails when a thread cannot start or the command table is
// not sound (a command registered twice).
Result<std::unique_ptr<App>> start_app(FrontEnd& front, AppOptions options = {});

// Says on standard error, once, why the file that keeps the cleared
// sessions is not used, when it is not (another user's, a link, ...).
void say_cleared_refusal(const FleetInputs& inputs);

}  // namespace tinkerholt

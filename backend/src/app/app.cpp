#include "app/app.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "app/usage_sources.h"
#include "app/watchers.h"
#include "focus/typing.h"
#include "sys/clock.h"
#include "sys/http.h"
#include "usage/worker.h"

namespace tinkerholt {

namespace {

// How long quitting waits for a command still running (a tool that hangs is
// killed by its stop request well before).
constexpr std::chrono::milliseconds kRunnerStopLimit{500};

}  // namespace

void say_cleared_refusal(const FleetInputs& inputs) {
    if (inputs.cleared && inputs.cleared->refusal()) {
        std::cerr << "tinkerholt: cleared sessions are not remembered: "
                  << *inputs.cleared->refusal() << "\n";
    }
}

Result<std::unique_ptr<App>> start_app(FrontEnd& front, AppOptions options) {
    say_cleared_refusal(options.inputs);
    std::unique_ptr<App> app(new App());
    FleetInputs& inputs = options.inputs;
    try {
        if (options.answering == Answering::On) {
            auto dir = hooks::answers_dir();
            auto broker = dir ? hooks::AnswerBroker::create(
                                    {*dir, ::geteuid(), hooks::state_dir(), options.answer_role})
                              : Result<std::unique_ptr<hooks::AnswerBroker>>(
                                    fail("XDG_RUNTIME_DIR is not set"));
            if (broker) {
                app->m_answers = std::move(*broker);
                inputs.answers = app->m_answers;
            } else {
                app->m_answering = Error{broker.error()};
            }
            // Where a reply or a choice can be typed, for the village to offer.
            inputs.terminals = [finder = std::make_shared<TerminalFinder>()](
                                   std::vector<Session>& sessions,
                                   const std::vector<RegistryEntry>& registry) {
                finder->mark(sessions, registry);
            };
        }
        // Claude Code's sessions first, then each other kind's, which hear of
        // the same hooks, answer through the same broker and share the memory
        // of what the user cleared.
        std::vector<FleetInputs> kinds;
        kinds.push_back(inputs);
        for (FleetInputs& other : options.other_agents) {
            if (!other.hooks) other.hooks = inputs.hooks;
            if (!other.answers) other.answers = inputs.answers;
            if (!other.cleared) other.cleared = inputs.cleared;
            kinds.push_back(std::move(other));
        }
        // Synchronously, so the first look already sees every session.
        std::vector<std::unique_ptr<sys::DirWatcher>> seeded_under(kinds.size());
        app->m_agents.resize(kinds.size());
        for (size_t i = 0; i < kinds.size(); ++i) {
            app->m_agents[i].store = std::make_shared<Store>(kinds[i].agent);
            FleetPipeline seeder(app->m_agents[i].store, kinds[i]);
            if (kinds[i].root) seeded_under[i] = seed_under_watch(seeder, *kinds[i].root);
        }

        app->m_publisher = std::make_unique<FleetPublisher>(front);
        // This machine's sources first: nothing is published before each has
        // taken its first look. The hosts are known before those looks, which
        // then show them.
        for (size_t i = 0; i < kinds.size(); ++i)
            app->m_agents[i].source = app->m_publisher->add_source({"", kinds[i].agent});
        if (options.hosts) {
            remote::ConnectionTiming timing;
            if (options.answering == Answering::On) timing.answers = remote::RemoteAnswers::Kept;
            app->m_hosts = std::make_unique<remote::RemoteHosts>(*app->m_publisher, *options.hosts,
                                                                 timing, std::chrono::seconds(1),
                                                                 remote::hosts_state_path());
        }
        for (size_t i = 0; i < kinds.size(); ++i) {
            auto& agents = app->m_agents[i];
            agents.fleet = std::make_unique<FleetWorker>(*agents.source, agents.store, kinds[i]);
            app->m_fleet.add(*agents.fleet);
            if (kinds[i].root)
                agents.watcher = watch_transcripts(*kinds[i].root, agents.store, *agents.fleet,
                                                   std::move(seeded_under[i]));
        }
        LocalFleet* fleet = &app->m_fleet;
        // The hooks append to their event log the moment an agent asks for
        // approval: that is published as soon as a transcript change is.
        app->m_hook_events = watch_hook_log(*fleet);
        if (options.usage == UsageMeter::On) {
            app->m_usage = start_usage_worker(
                [&front](const std::string& json) { front.emit("usage-update", json); },
                machine_usage_sources());
        }
        // A prompt that comes or goes shows at once; one turned away for
        // want of room is told.
        if (app->m_answers) {
            app->m_answers->set_on_change([fleet] { fleet->nudge(); });
            app->m_answers->set_on_busy([&front](uint64_t turned_away) {
                front.emit("answers-busy", nlohmann::json{{"waiting", hooks::kMaxWaiting},
                                                          {"turned_away", turned_away},
                                                          {"ms", sys::now_ms()}}
                                               .dump());
            });
        }
        const Typing typing = options.answering == Answering::On ? Typing::On : Typing::Off;
        auto table = register_commands(
            app->m_bridge,
            {front, *fleet, app->m_runners, app->m_hosts.get(), app->m_answers.get(), typing});
        if (!table) return fail("start-up failed: " + table.error());
    } catch (const std::exception& e) {
        return fail(std::string("start-up failed: ") + e.what());
    }
    return app;
}

App::~App() { stop(); }

bool App::stop() {
    if (m_stopped) return m_all_stopped;
    m_stopped = true;
    // Every hook still waiting for an answer goes back to its terminal now.
    if (m_answers) m_answers->stop();
    // Transfers in progress end at once, so neither a runner nor the usage
    // worker waits on a server that does not answer.
    sys::abort_transfers();
    m_all_stopped = m_runners.stop(kRunnerStopLimit);
    if (m_hosts) m_hosts->stop();
    for (Agents& a : m_agents) {
        if (a.fleet) a.fleet->stop();
        a.watcher.request_stop();
        if (a.watcher.joinable()) a.watcher.join();
    }
    for (std::jthread* t : {&m_hook_events, &m_usage}) {
        t->request_stop();
        if (t->joinable()) t->join();
    }
    for (Agents& a : m_agents) a.source.reset();
    if (m_publisher) m_publisher->stop();
    // Once nothing of this app can start a transfer any more, the process
    // may make them again (an app started anew, a command run after it).
    if (m_all_stopped) sys::allow_transfers();
    return m_all_stopped;
}

}  // namespace tinkerholt

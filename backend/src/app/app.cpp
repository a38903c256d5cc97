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
        // Synchronously, so the first look already sees every session.
        FleetPipeline seeder(app->m_store, inputs);
        std::unique_ptr<sys::DirWatcher> seeded_under;
        if (inputs.root) seeded_under = seed_under_watch(seeder, *inputs.root);

        app->m_publisher = std::make_unique<FleetPublisher>(front);
        // This machine's source first: nothing is published before its
        // first look. The hosts are known before that look, which then shows
        // them.
        app->m_claude = app->m_publisher->add_source(this_machines_claude());
        if (options.hosts) {
            remote::ConnectionTiming timing;
            if (options.answering == Answering::On) timing.answers = remote::RemoteAnswers::Kept;
            app->m_hosts = std::make_unique<remote::RemoteHosts>(*app->m_publisher, *options.hosts,
                                                                 timing, std::chrono::seconds(1));
        }
        app->m_fleet = std::make_unique<FleetWorker>(*app->m_claude, app->m_store, inputs);
        FleetWorker* fleet = app->m_fleet.get();
        if (inputs.root)
            app->m_watcher =
                watch_transcripts(*inputs.root, app->m_store, *fleet, std::move(seeded_under));
        // Claude Code's hooks append to their event log the moment an agent
        // asks for approval: that is published as soon as a transcript change
        // is.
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
    if (m_fleet) m_fleet->stop();
    for (std::jthread* t : {&m_watcher, &m_hook_events, &m_usage}) {
        t->request_stop();
        if (t->joinable()) t->join();
    }
    m_claude.reset();
    if (m_publisher) m_publisher->stop();
    // Once nothing of this app can start a transfer any more, the process
    // may make them again (an app started anew, a command run after it).
    if (m_all_stopped) sys::allow_transfers();
    return m_all_stopped;
}

}  // namespace tinkerholt

#include "app/app.h"

#include <chrono>
#include <exception>

#include "app/answer_command.h"
#include "app/usage_sources.h"
#include "hooks/event_log.h"
#include "sessions/watcher.h"
#include "sys/dir_watcher.h"
#include "sys/http.h"
#include "usage/worker.h"

namespace tinkerholt {

namespace {

// How long quitting waits for a command still running (a tool that hangs is
// killed by its stop request well before).
constexpr std::chrono::milliseconds kRunnerStopLimit{500};

}  // namespace

Result<std::unique_ptr<App>> start_app(FrontEnd& front, FleetInputs inputs, Answering answering) {
    std::unique_ptr<App> app(new App());
    try {
        if (answering == Answering::On) {
            auto dir = hooks::answers_dir();
            auto broker = dir ? hooks::AnswerBroker::create({*dir, ::geteuid(), hooks::state_dir()})
                              : Result<std::unique_ptr<hooks::AnswerBroker>>(
                                    fail("XDG_RUNTIME_DIR is not set"));
            if (broker) {
                app->m_answers = std::move(*broker);
                inputs.answers = app->m_answers;
            } else {
                app->m_answering = Error{broker.error()};
            }
        }
        // Synchronously, so the first look already sees every session.
        FleetPipeline seeder(app->m_store, inputs);
        const bool seeded = seeder.seed();

        app->m_fleet = std::make_unique<FleetWorker>(front, app->m_store, inputs);
        FleetWorker* fleet = app->m_fleet.get();
        if (inputs.root) {
            app->m_watcher = std::jthread(
                [root = *inputs.root, store = app->m_store, seeded, fleet](std::stop_token stop) {
                    follow_root(
                        stop, root, *store, [fleet] { fleet->nudge(); }, seeded);
                });
        }
        // Claude Code's hooks append to their event log the moment an agent
        // asks for approval: that is published as soon as a transcript change
        // is. The folder is made here (closed to others) so it can be watched
        // before the first event; a log nobody writes costs one idle watch.
        app->m_hook_events = std::jthread([fleet](std::stop_token stop) {
            auto dir = hooks::state_dir();
            if (!dir || !hooks::ensure_state_dir(*dir)) return;  // the 1 s tick still reads it
            auto watcher = sys::make_dir_watcher(*dir);
            if (!watcher) return;  // the 1 s tick still reads it
            for (;;) {
                sys::WatchBatch batch = (*watcher)->next(stop);
                if (batch.ended) return;
                if (batch.overflow || !batch.paths.empty()) fleet->nudge();
            }
        });
        app->m_usage = start_usage_worker(
            [&front](const std::string& json) { front.emit("usage-update", json); },
            machine_usage_sources());
        register_commands(app->m_bridge, front, *fleet, app->m_runners);
        if (app->m_answers) {
            // A prompt that comes or goes shows at once.
            app->m_answers->set_on_change([fleet] { fleet->nudge(); });
            register_answers(app->m_bridge, *app->m_answers);
        }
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
    if (m_fleet) m_fleet->stop();
    for (std::jthread* t : {&m_watcher, &m_hook_events, &m_usage}) {
        t->request_stop();
        if (t->joinable()) t->join();
    }
    return m_all_stopped;
}

}  // namespace tinkerholt

#include "app/commands.h"

#include <vector>

#include "app/usage_sources.h"
#include "focus/focus_command.h"
#include "ports/lang.h"
#include "update/update_command.h"
#include "usage/usage_command.h"

namespace tinkerholt {

namespace {

// The asynchronous form of a plain command: its body runs on `runner`, in the
// caller's language.
std::function<AsyncCommandFn(CommandFn)> on(CommandRunner& runner) {
    return [&runner](CommandFn body) -> AsyncCommandFn {
        return [&runner, body = std::move(body)](std::vector<std::string> args, Lang lang,
                                                 CommandReply reply) {
            runner.submit(
                [body, args = std::move(args), lang](std::stop_token) {
                    ScopedLang scope(lang);
                    return body(args);
                },
                std::move(reply));
        };
    };
}

}  // namespace

bool CommandRunners::stop(std::chrono::milliseconds limit) {
    // One time limit for them all.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    bool all = true;
    for (CommandRunner* r : {&focus, &update, &usage, &open}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        all = r->stop(std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
}

void register_commands(Bridge& bridge, FrontEnd& front, FleetWorker& fleet,
                       CommandRunners& runners) {
    using Args = std::vector<std::string>;
    using Purge = FleetWorker::Purge;

    // Both publish "fleet-update" before they answer; purge_stale answers how
    // many finished sessions it removed, so the page can say so.
    for (auto [name, purge] : {std::pair{"refresh", Purge::No}, {"purge_stale", Purge::Yes}}) {
        bridge.add_async(name, {}, [&fleet, purge](Args, Lang, CommandReply reply) {
            fleet.refresh(purge, [purge, reply = std::move(reply)](size_t removed) {
                reply(purge == Purge::Yes ? CommandResult::answer(removed)
                                          : CommandResult::answer());
            });
        });
    }

    bridge.add("set_lang", {"lang"}, [&front](const Args& args) {
        set_lang_value(args[0]);
        front.post([&front] { front.relabel(); });
        return CommandResult::answer();
    });

    register_focus(bridge);
    register_usage(
        bridge, [&front](const std::string& json) { front.emit("usage-update", json); },
        machine_usage_sources());
    register_update(bridge);
    bridge.make_async("focus_session", on(runners.focus));
    bridge.make_async("check_update", on(runners.update));
    bridge.make_async("refresh_usage", on(runners.usage));
    bridge.make_async("open_external", on(runners.open));
}

}  // namespace tinkerholt

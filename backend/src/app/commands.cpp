#include "app/commands.h"

#include <future>
#include <vector>

#include "app/usage_sources.h"
#include "focus/focus.h"
#include "focus/focus_command.h"
#include "ports/lang.h"
#include "remote/feed_protocol.h"
#include "sys/stop.h"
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

namespace {

// The text of an answer from another machine, as it may be shown.
std::string answer_text(const nlohmann::ordered_json& value, const char* key = nullptr) {
    const nlohmann::ordered_json* v = &value;
    if (key) {
        auto it = value.is_object() ? value.find(key) : value.end();
        if (it == value.end()) return {};
        v = &*it;
    }
    return v->is_string() ? remote::shown_text(v->get<std::string>()) : std::string();
}

// Focuses a session on `host` through its feed and waits for the answer,
// giving up when the runner is stopped.
CommandResult focus_on_host(remote::RemoteHosts& hosts, const std::string& host,
                            const std::string& session_id, const std::string& cwd) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    hosts.call(host, "focus", {{"sessionId", session_id}, {"cwd", cwd}}, current_lang(),
               [promise](const CommandResult& r) { promise->set_value(r); });
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (sys::current_stop().stop_requested()) return CommandResult::reject(kSuperseded);
    }
    CommandResult r = answer.get();
    if (!r.ok) return CommandResult::reject(host + ": " + answer_text(r.value));
    const std::string where = remote::shown_text(answer_text(r.value, "where"), 40);
    const std::string text = answer_text(r.value, "text");
    std::string said = where.empty() ? host + ": " + text
                                     : tr(host + " の " + where + " で選択しました",
                                          "Selected in " + where + " on " + host);
    // The user reaches that machine through a terminal here, maybe.
    if (raise_ssh_terminal(host)) {
        said += tr("（" + host + " のターミナルを前面に出しました）",
                   " and brought your " + host + " terminal to the front");
    }
    return CommandResult::answer(said);
}

}  // namespace

void register_remote_commands(Bridge& bridge, FleetWorker& fleet, remote::RemoteHosts& hosts,
                              CommandRunners& runners) {
    using Args = std::vector<std::string>;
    bridge.add("focus_remote", {"host", "sessionId", "cwd"}, [&hosts](const Args& args) {
        return focus_on_host(hosts, args[0], args[1], args[2]);
    });
    bridge.make_async("focus_remote", on(runners.focus));
    bridge.add_async("purge_stale", {}, [&fleet, &hosts](Args, Lang, CommandReply reply) {
        hosts.call_all("purge_stale", nlohmann::json::object());
        fleet.refresh(FleetWorker::Purge::Yes,
                      [reply = std::move(reply)](size_t) { reply(CommandResult::answer()); });
    });
}

}  // namespace tinkerholt

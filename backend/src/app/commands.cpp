#include "app/commands.h"

#include <unistd.h>

#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "app/answer_command.h"
#include "app/motion_mode.h"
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

using Args = std::vector<std::string>;

// A plain command body run on `runner`, in the caller's language.
AsyncCommandFn on(CommandRunner& runner, CommandFn body) {
    return [&runner, body = std::move(body)](Args args, Lang lang, CommandReply reply) {
        runner.submit(
            [body, args = std::move(args), lang](std::stop_token) {
                ScopedLang scope(lang);
                return body(args);
            },
            std::move(reply));
    };
}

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

CommandResult not_in_hosts_file() {
    return CommandResult::reject(tr("hosts ファイルにありません", "not in the hosts file"));
}

// Calls `cmd` on `host` through its feed and waits for the answer, giving
// up when the runner is stopped.
CommandResult call_host(remote::RemoteHosts* hosts, const std::string& host, const std::string& cmd,
                        nlohmann::json args) {
    if (!hosts) return not_in_hosts_file();
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    hosts->call(host, cmd, std::move(args), current_lang(),
                [promise](const CommandResult& r) { promise->set_value(r); });
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (sys::current_stop().stop_requested()) return CommandResult::reject(kSuperseded);
    }
    CommandResult r = answer.get();
    if (!r.ok) return CommandResult::reject(host + ": " + answer_text(r.value));
    return r;
}

// Focuses a session on `host` through its feed.
CommandResult focus_on_host(remote::RemoteHosts* hosts, const std::string& host,
                            const std::string& session_id, const std::string& cwd,
                            const std::string& agent) {
    nlohmann::json args{{"sessionId", session_id}, {"cwd", cwd}};
    // An older host reads no kind, and knows Claude Code alone.
    if (!agent.empty() && agent != kAgentClaude) args["agent"] = agent;
    CommandResult r = call_host(hosts, host, "focus", std::move(args));
    if (!r.ok) return r;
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

// This machine's name, as another machine's record of an answer from here
// gives it ("village on NAME").
std::string this_machine_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Answers a prompt open on `host` through its feed, from this village.
CommandResult answer_on_host(remote::RemoteHosts* hosts, const std::vector<std::string>& args) {
    const std::string& host = args[0];
    const auto decision = hooks::answer_named(args[2]);
    if (!decision || *decision == hooks::Answer::Moot) {
        return CommandResult::reject(
            "command answer_remote: decision must be \"allow\", \"deny\" or \"always\"");
    }
    CommandResult r = call_host(
        hosts, host, "answer_request",
        {{"request_id", args[1]}, {"decision", args[2]}, {"village", this_machine_name()}});
    if (!r.ok) return r;
    nlohmann::ordered_json value;
    value["decision"] = args[2];
    value["tool"] = remote::shown_text(answer_text(r.value, "tool"), 80);
    return CommandResult::answer(std::move(value));
}

// Types into a session's terminal on `host` through its feed: `cmd` is
// "reply" or "choose", `what` the text or the option; the answer says what
// was typed where, naming the host.
CommandResult type_on_host(remote::RemoteHosts* hosts, const std::string& cmd,
                           const std::vector<std::string>& args) {
    const std::string& host = args[0];
    const std::string key = cmd == "reply" ? "text" : "option";
    CommandResult r = call_host(hosts, host, cmd, {{"sessionId", args[1]}, {key, args[2]}});
    if (!r.ok) return r;
    const std::string where = remote::shown_text(answer_text(r.value, "where"), 40);
    const std::string said = remote::shown_text(answer_text(r.value, "text"));
    nlohmann::ordered_json value;
    value["where"] = where;
    value["text"] = tr(host + ": " + said, said + " on " + host);
    return CommandResult::answer(std::move(value));
}

// How many sessions another machine's purge_stale says it removed: a count
// (or, from a release that answered so, {"removed": count}); what it cannot
// mean counts nothing.
uint64_t removed_on_host(const CommandResult& r) {
    if (!r.ok) return 0;
    const nlohmann::ordered_json* v = &r.value;
    if (v->is_object()) {
        auto it = v->find("removed");
        if (it == v->end()) return 0;
        v = &*it;
    }
    if (!v->is_number_unsigned()) return 0;
    return std::min<uint64_t>(v->get<uint64_t>(), remote::kMaxHostSessions);
}

// purge_stale's count: this machine's, and what the hosts answered in time.
// Answers once this machine's purge is published and every host called has
// answered, or given up on (each call has its own short limit).
class PurgeCount {
public:
    explicit PurgeCount(CommandReply reply) : m_reply(std::move(reply)) {}

    void hosts_called(size_t n) {
        settle([&] { m_hosts = n; });
    }
    void host_answered(uint64_t removed) {
        settle([&] {
            ++m_heard;
            m_removed += removed;
        });
    }
    void here(size_t removed) {
        settle([&] {
            m_here_done = true;
            m_removed += removed;
        });
    }

private:
    template <class Fn>
    void settle(Fn&& fn) {
        uint64_t total = 0;
        {
            std::lock_guard lock(m_mutex);
            fn();
            if (m_answered || !m_here_done || m_hosts == kUnknown || m_heard < m_hosts) return;
            m_answered = true;
            total = m_removed;
        }
        m_reply(CommandResult::answer(total));
    }

    static constexpr size_t kUnknown = std::numeric_limits<size_t>::max();
    CommandReply m_reply;
    std::mutex m_mutex;
    size_t m_hosts = kUnknown;
    size_t m_heard = 0;
    bool m_here_done = false;
    bool m_answered = false;
    uint64_t m_removed = 0;
};

// One row of the table.
struct Row {
    const char* name;
    std::vector<std::string> keys;
    Reach reach;
    CommandFn run;
    AsyncCommandFn start = {};
    std::vector<std::string> optional = {};
};

}  // namespace

bool CommandRunners::stop(std::chrono::milliseconds limit) {
    // One time limit for them all.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    bool all = true;
    for (CommandRunner* r : {&focus, &update, &usage, &open, &typing}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        all = r->stop(std::max(left, std::chrono::milliseconds(0))) && all;
    }
    return all;
}

Result<void> register_commands(Bridge& bridge, const CommandDeps& deps) {
    FrontEnd& front = deps.front;
    LocalFleet& fleet = deps.fleet;
    CommandRunners& runners = deps.runners;
    remote::RemoteHosts* hosts = deps.hosts;
    hooks::AnswerBroker* answers = deps.answers;
    const Typing typing = deps.typing;
    using Purge = FleetWorker::Purge;

    const Row rows[] = {
        // Publishes "fleet-update" before it answers.
        {"refresh",
         {},
         Reach::Both,
         nullptr,
         [&fleet](Args, Lang, CommandReply reply) {
             fleet.refresh(Purge::No,
                           [reply = std::move(reply)](size_t) { reply(CommandResult::answer()); });
         }},
        // Clears the finished sessions here and on every host, publishes,
        // and answers how many went, so the page can say so.
        {"purge_stale",
         {},
         Reach::Both,
         nullptr,
         [&fleet, hosts](Args, Lang lang, CommandReply reply) {
             auto count = std::make_shared<PurgeCount>(std::move(reply));
             count->hosts_called(
                 hosts ? hosts->call_all("purge_stale", nlohmann::json::object(), lang,
                                         kHostPurgeWait,
                                         [count](const std::string&, const CommandResult& r) {
                                             count->host_answered(removed_on_host(r));
                                         })
                       : 0);
             fleet.refresh(Purge::Yes, [count](size_t removed) { count->here(removed); });
         }},
        // The caller reads `lang` from now on: the desktop's window and tray,
        // or one browser tab.
        {"set_lang",
         {"lang"},
         Reach::Page,
         [](const Args& args) {
             CommandResult r = CommandResult::answer();
             r.caller_lang = lang_named(args[0]);
             return r;
         }},
        // The mode the page moves in, for the front end to show.
        {"set_motion",
         {"mode"},
         Reach::Page,
         [&front](const Args& args) { return set_motion_answer(front, args[0]); }},
        // The agent's kind says which processes may be its.
        {"focus_session",
         {"sessionId", "cwd"},
         Reach::Page,
         nullptr,
         on(runners.focus,
            [](const Args& args) { return focus_session_answer(args[0], args[1], args[2]); }),
         {"agent"}},
        // Another machine's session, through its feed; this machine's
        // terminal that reaches it comes to the front too.
        {"focus_remote",
         {"host", "sessionId", "cwd"},
         Reach::Page,
         nullptr,
         on(runners.focus,
            [hosts](const Args& args) {
                return focus_on_host(hosts, args[0], args[1], args[2], args[3]);
            }),
         {"agent"}},
        // focus_remote's other end: a session here, for another machine.
        {"focus",
         {"sessionId", "cwd"},
         Reach::Feed,
         nullptr,
         on(runners.focus,
            [](const Args& args) { return focus_from_afar_answer(args[0], args[1], args[2]); }),
         {"agent"}},
        {"check_update",
         {},
         Reach::Page,
         nullptr,
         on(runners.update, [](const Args&) { return check_update_answer(); })},
        // The usage itself arrives as "usage-update".
        {"refresh_usage",
         {},
         Reach::Page,
         nullptr,
         on(runners.usage,
            [&front](const Args&) {
                return refresh_usage_answer(
                    [&front](const std::string& json) { front.emit("usage-update", json); },
                    machine_usage_sources());
            })},
        // A browser's page opens addresses in a tab of its own browser:
        // nothing opens on the machine that serves it.
        {"open_external",
         {"url"},
         Reach::Page,
         nullptr,
         on(runners.open,
            [&front](const Args& args) {
                if (front.links() == Links::OpenedByThePage) return CommandResult::answer();
                return open_external_answer(args[0]);
            })},
        // From the page here, or from another machine's village through
        // this machine's feed (its `from` says so).
        {"answer_request",
         {"request_id", "decision", "from"},
         Reach::Both,
         nullptr,
         [answers](Args args, Lang lang, CommandReply reply) {
             answer_request(answers, std::move(args), lang, std::move(reply));
         }},
        // A prompt open on another machine, through its feed.
        {"answer_remote",
         {"host", "request_id", "decision"},
         Reach::Page,
         nullptr,
         on(runners.typing, [hosts](const Args& args) { return answer_on_host(hosts, args); })},
        // Typed into the agent's terminal: a reply, or a question's option.
        {"reply",
         {"sessionId", "text"},
         Reach::Both,
         nullptr,
         on(runners.typing,
            [typing, &fleet](const Args& args) { return reply_answer(typing, fleet, args); })},
        {"choose",
         {"sessionId", "option"},
         Reach::Both,
         nullptr,
         on(runners.typing,
            [typing, &fleet](const Args& args) { return choose_answer(typing, fleet, args); })},
        {"reply_remote",
         {"host", "sessionId", "text"},
         Reach::Page,
         nullptr,
         on(runners.typing,
            [hosts](const Args& args) { return type_on_host(hosts, "reply", args); })},
        {"choose_remote",
         {"host", "sessionId", "option"},
         Reach::Page,
         nullptr,
         on(runners.typing,
            [hosts](const Args& args) { return type_on_host(hosts, "choose", args); })},
    };
    for (const Row& row : rows) {
        if (auto added =
                bridge.add({row.name, row.keys, row.reach, row.run, row.start, row.optional});
            !added)
            return added;
    }
    return {};
}

}  // namespace tinkerholt

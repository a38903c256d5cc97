#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/lang.h"
#include "sys/result.h"

namespace tinkerholt {

// The answer to one page call: a JSON value, or a rejection carrying one.
struct CommandResult {
    bool ok = true;
    nlohmann::ordered_json value;  // keeps key order for the page
    // The caller reads this language from now on (set_lang's answer), as
    // far as a front end keeps one per caller.
    std::optional<Lang> caller_lang = std::nullopt;

    static CommandResult answer(nlohmann::ordered_json v = nullptr) { return {true, std::move(v)}; }
    static CommandResult reject(nlohmann::ordered_json v) { return {false, std::move(v)}; }
};

// A command receives its page arguments already checked and bound, in the
// order of its declared keys.
using CommandFn = std::function<CommandResult(const std::vector<std::string>& args)>;

// How a command answers. Called exactly once per call.
using CommandReply = std::function<void(const CommandResult&)>;

// An asynchronous command: gets its checked arguments, the caller's language
// and its own copy of the reply, returns at once, and calls the reply at most
// once later, from any thread (not at all when the app quits first). It
// throws only when it could not hand the work over, and then never calls the
// reply (dispatch answers with a rejection instead).
using AsyncCommandFn =
    std::function<void(std::vector<std::string> args, Lang lang, CommandReply reply)>;

// Who calls a command: the page (the desktop window, a browser tab), or
// another machine through the feed. Each command is offered to some of them.
enum class Caller : uint8_t { Page = 1, Feed = 2 };
enum class Reach : uint8_t { Page = 1, Feed = 2, Both = 3 };

// One command of the table.
struct Command {
    std::string name;  // exact, case-sensitive
    // The arguments it needs, by key: each must be present and a JSON string.
    std::vector<std::string> keys;
    Reach reach = Reach::Page;
    // One of the two: a plain command runs on the calling thread to its end;
    // an asynchronous one hands its work elsewhere (a worker thread) and
    // answers from there.
    CommandFn run = {};
    AsyncCommandFn start = {};
    // Arguments it may be given, bound after `keys`: a JSON string when
    // present, "" when not (an older caller's call).
    std::vector<std::string> optional = {};
};

// The command table between the page (or another machine) and the back
// end. Every call is answered exactly once.
class Bridge {
public:
    // Registers a command. A name registered already is refused, naming it,
    // and nothing changes: a table where a later registration replaced an
    // earlier one would answer some callers wrongly.
    Result<void> add(Command command);

    // Runs one call from `caller`, who reads `lang`: the command's texts
    // are in it. Returns false, without calling `reply`, when no command
    // of that name is offered to that caller. Otherwise calls `reply` once:
    // with the command's result, or with a rejection text naming the
    // command and the key when an argument is missing or not a string, or
    // naming the command when it failed unexpectedly. Argument errors and
    // plain commands answer before dispatch returns, on the calling thread;
    // an asynchronous command keeps a copy of `reply` and may call it later
    // from another thread, so `reply` must be safe to copy and to call from
    // any thread.
    bool dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply,
                  Lang lang = current_lang(), Caller caller = Caller::Page) const;

private:
    std::map<std::string, Command, std::less<>> m_commands;
};

}  // namespace tinkerholt

#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ports/lang.h"

namespace tinkerholt {

// The answer to one page call: a JSON value, or a rejection carrying one.
struct CommandResult {
    bool ok = true;
    nlohmann::ordered_json value;  // keeps key order for the page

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

// The command table between page and back end. A plain command runs on the
// calling thread to its end; an asynchronous one hands its work elsewhere
// (a worker thread) and answers from there. Either way every call is
// answered exactly once.
class Bridge {
public:
    // Registers a command by exact name with the page argument keys it needs
    // (each must be present and a JSON string). A later add with the same
    // name replaces the earlier one.
    void add(std::string name, std::vector<std::string> keys, CommandFn fn);

    // Registers an asynchronous command, as add does a plain one.
    void add_async(std::string name, std::vector<std::string> keys, AsyncCommandFn fn);

    // Makes the plain command `name` asynchronous, keeping its keys: `wrap`
    // gets its body and returns the asynchronous form. False, changing
    // nothing, when there is no plain command of that name.
    bool make_async(std::string_view name, const std::function<AsyncCommandFn(CommandFn)>& wrap);

    // Runs one call for a caller who reads `lang`: the command's texts are
    // in it. Returns false, without calling `reply`, when no command has that
    // name. Otherwise calls `reply` once: with the command's
    // result, or with a rejection text naming the command and the key when an
    // argument is missing or not a string, or naming the command when it
    // failed unexpectedly. Argument errors and plain commands answer before
    // dispatch returns, on the calling thread; an asynchronous command keeps
    // a copy of `reply` and may call it later from another thread, so `reply`
    // must be safe to copy and to call from any thread.
    bool dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply,
                  Lang lang = current_lang()) const;

private:
    struct Entry {
        std::vector<std::string> keys;
        CommandFn fn;          // set for a plain command
        AsyncCommandFn async;  // set for an asynchronous one
    };
    std::map<std::string, Entry, std::less<>> m_commands;
};

}  // namespace tinkerholt

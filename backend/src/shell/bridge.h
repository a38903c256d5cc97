#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The command table between page and back end. Dispatch runs the command on
// the calling thread to its end and answers exactly once.
class Bridge {
public:
    // Registers a command by exact name with the page argument keys it needs
    // (each must be present and a JSON string). A later add with the same
    // name replaces the earlier one.
    void add(std::string name, std::vector<std::string> keys, CommandFn fn);

    bool has(std::string_view name) const;

    // Runs one call. Returns false, without calling `reply`, when no command
    // has that name. Otherwise calls `reply` exactly once: with the command's
    // result, or with a rejection text naming the command and the key when an
    // argument is missing or not a string, or naming the command when it
    // failed unexpectedly.
    bool dispatch(std::string_view name, const nlohmann::json& args,
                  const std::function<void(const CommandResult&)>& reply) const;

private:
    struct Entry {
        std::vector<std::string> keys;
        CommandFn fn;
    };
    std::map<std::string, Entry, std::less<>> m_commands;
};

}  // namespace tinkerholt

#include "ports/bridge.h"

#include <exception>

namespace tinkerholt {

Result<void> Bridge::add(Command command) {
    if (m_commands.contains(command.name))
        return fail("command " + command.name + " is registered twice");
    std::string name = command.name;
    m_commands.emplace(std::move(name), std::move(command));
    return {};
}

bool Bridge::dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply,
                      Lang lang, Caller caller) const {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) return false;
    const Command& entry = it->second;
    if ((static_cast<uint8_t>(entry.reach) & static_cast<uint8_t>(caller)) == 0) return false;

    std::vector<std::string> bound;
    bound.reserve(entry.keys.size() + entry.optional.size());
    const size_t required = entry.keys.size();
    for (size_t k = 0; k < required + entry.optional.size(); ++k) {
        const std::string& key = k < required ? entry.keys[k] : entry.optional[k - required];
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto found = args.find(key);
            if (found != args.end()) value = &*found;
        }
        if (!value && k >= required) {
            bound.emplace_back();
            continue;
        }
        if (!value) {
            reply(CommandResult::reject("command " + std::string(name) +
                                        ": missing required argument '" + key + "'"));
            return true;
        }
        if (!value->is_string()) {
            reply(CommandResult::reject("command " + std::string(name) + ": argument '" + key +
                                        "' must be a string"));
            return true;
        }
        bound.push_back(value->get<std::string>());
    }

    if (entry.start) {
        try {
            entry.start(std::move(bound), lang, reply);
        } catch (...) {
            // Only when the work could not be handed over (no thread, no
            // memory); the reply was not given away then.
            reply(CommandResult::reject("command " + std::string(name) + " failed"));
        }
        return true;
    }

    CommandResult result;
    try {
        ScopedLang scope(lang);
        result = entry.run(bound);
    } catch (const std::exception& e) {
        result = CommandResult::reject("command " + std::string(name) + " failed: " + e.what());
    } catch (...) {
        result = CommandResult::reject("command " + std::string(name) + " failed");
    }
    reply(result);
    return true;
}

}  // namespace tinkerholt

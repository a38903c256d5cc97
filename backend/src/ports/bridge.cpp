#include "ports/bridge.h"

#include <exception>

namespace tinkerholt {

void Bridge::add(std::string name, std::vector<std::string> keys, CommandFn fn) {
    m_commands[std::move(name)] = Entry{std::move(keys), std::move(fn), {}};
}

void Bridge::add_async(std::string name, std::vector<std::string> keys, AsyncCommandFn fn) {
    m_commands[std::move(name)] = Entry{std::move(keys), {}, std::move(fn)};
}

bool Bridge::make_async(std::string_view name,
                        const std::function<AsyncCommandFn(CommandFn)>& wrap) {
    auto it = m_commands.find(name);
    if (it == m_commands.end() || !it->second.fn) return false;
    it->second.async = wrap(std::move(it->second.fn));
    it->second.fn = nullptr;
    return true;
}

bool Bridge::dispatch(std::string_view name, const nlohmann::json& args, const CommandReply& reply,
                      Lang lang) const {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) return false;
    const Entry& entry = it->second;

    std::vector<std::string> bound;
    bound.reserve(entry.keys.size());
    for (const auto& key : entry.keys) {
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto found = args.find(key);
            if (found != args.end()) value = &*found;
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

    if (entry.async) {
        try {
            entry.async(std::move(bound), lang, reply);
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
        result = entry.fn(bound);
    } catch (const std::exception& e) {
        result = CommandResult::reject("command " + std::string(name) + " failed: " + e.what());
    } catch (...) {
        result = CommandResult::reject("command " + std::string(name) + " failed");
    }
    reply(result);
    return true;
}

}  // namespace tinkerholt

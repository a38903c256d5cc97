#include "app/page_message.h"

#include <memory>
#include <mutex>
#include <optional>

namespace tinkerholt {

PageMessage parse_page_message(std::string_view text) {
    if (text.size() > kMaxPageMessageBytes) return PageDrop{"message too large"};

    // Invalid UTF-8 inside a string fails the parse too, so nothing below
    // ever has to dump a broken text.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) return PageDrop{"not JSON"};
    if (!message.is_object()) return PageDrop{"not a JSON object"};

    if (auto type = message.find("type"); type != message.end()) {
        if (!type->is_string()) return PageDrop{"type is not a string"};
        PageSignal signal{type->get<std::string>(), ""};
        if (auto t = message.find("text"); t != message.end() && t->is_string()) {
            signal.text = t->get<std::string>();
        }
        return signal;
    }

    // The page numbers its calls with integers; without one there is no
    // promise to settle.
    auto id = message.find("id");
    if (id == message.end()) return PageDrop{"no id"};
    if (!id->is_number_integer()) return PageDrop{"id is not an integer"};
    long long call_id = id->get<long long>();

    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        return PageRefusal{call_id, "bad call: cmd must be a string"};
    }
    std::string name = cmd->get<std::string>();

    nlohmann::json args = nlohmann::json::object();
    if (auto a = message.find("args"); a != message.end()) {
        if (!a->is_object())
            return PageRefusal{call_id, "command " + name + ": args must be an object"};
        args = std::move(*a);
    }
    return PageCall{call_id, std::move(name), std::move(args)};
}

void set_call_source(PageCall& call, std::string_view source) { call.args["from"] = source; }

std::string reply_text(long long id, const CommandResult& result) {
    return "{\"t\":\"reply\",\"id\":" + std::to_string(id) +
           ",\"ok\":" + (result.ok ? "true" : "false") + ",\"value\":" +
           result.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void run_page_call(const PageCall& call, const Bridge* bridge, PageCaller& caller) {
    // A language chosen by a call answered at once (set_lang) is the
    // caller's from here on; the caller itself is known only until this
    // returns.
    struct Chosen {
        std::mutex mutex;
        std::optional<Lang> lang;
        bool returned = false;
    };
    auto chosen = std::make_shared<Chosen>();
    CommandReply answer = caller.reply_to(call);
    auto reply = [chosen, answer](const CommandResult& r) {
        if (r.caller_lang) {
            std::lock_guard lock(chosen->mutex);
            if (!chosen->returned) chosen->lang = r.caller_lang;
        }
        answer(r);
    };
    const bool handled =
        bridge && bridge->dispatch(call.cmd, call.args, reply, caller.lang(call), caller.caller());
    std::optional<Lang> lang;
    {
        std::lock_guard lock(chosen->mutex);
        chosen->returned = true;
        lang = chosen->lang;
    }
    if (lang) caller.choose_lang(*lang);
    if (!handled) caller.unknown(call);
}

void take_page_message(std::string_view text, const Bridge* bridge, PageCaller& caller) {
    auto message = parse_page_message(text);
    if (auto* signal = std::get_if<PageSignal>(&message)) return caller.signal(*signal);
    if (auto* drop = std::get_if<PageDrop>(&message)) return caller.dropped(*drop);
    if (auto* refusal = std::get_if<PageRefusal>(&message)) return caller.refused(*refusal);
    auto& call = std::get<PageCall>(message);
    if (const std::string_view source = caller.source(); !source.empty())
        set_call_source(call, source);
    if (caller.admit(call) == PageCaller::Admit::Now) run_page_call(call, bridge, caller);
}

}  // namespace tinkerholt

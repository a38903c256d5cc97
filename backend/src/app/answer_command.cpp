#include "app/answer_command.h"

#include <optional>
#include <string>
#include <vector>

#include "ports/lang.h"

namespace tinkerholt {

void answer_request(hooks::AnswerBroker* broker, std::vector<std::string> args, Lang lang,
                    CommandReply reply) {
    ScopedLang scope(lang);
    if (!broker) {
        reply(CommandResult::reject(
            tr("ここでは許可の確認に答えません", "permission prompts are not answered here")));
        return;
    }
    // Only the two answers a person gives: never "always allow", and nothing
    // that changes what the tool was asked to do.
    std::optional<hooks::Answer> decision;
    if (args[1] == "allow") decision = hooks::Answer::Allow;
    if (args[1] == "deny") decision = hooks::Answer::Deny;
    const auto from = hooks::source_named(args[2]);
    if (!decision) {
        reply(CommandResult::reject(
            "command answer_request: decision must be \"allow\" or \"deny\""));
        return;
    }
    if (!from) {
        reply(CommandResult::reject("command answer_request: unknown source"));
        return;
    }
    broker->answer(
        args[0], *decision, *from,
        [reply, lang, decision](std::optional<hooks::OpenRequest> answered) {
            ScopedLang scope(lang);
            if (!answered) {
                reply(CommandResult::reject(tr("もう確認待ちではありません", "no longer asked")));
                return;
            }
            nlohmann::ordered_json value;
            value["decision"] = hooks::answer_name(*decision);
            value["tool"] = answered->ask.tool;
            reply(CommandResult::answer(std::move(value)));
        });
}

}  // namespace tinkerholt

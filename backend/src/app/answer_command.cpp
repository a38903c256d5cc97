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
    // Only what a person chose: allow or deny once, or "always" where
    // Claude Code offered a rule to save; never anything that changes what
    // the tool was asked to do.
    const auto decision = hooks::answer_named(args[1]);
    if (!decision || *decision == hooks::Answer::Moot) {
        reply(CommandResult::reject(
            "command answer_request: decision must be \"allow\", \"deny\" or \"always\""));
        return;
    }
    auto from = hooks::answer_source(args[2]);
    if (!from) {
        reply(CommandResult::reject("command answer_request: unknown source"));
        return;
    }
    broker->answer(
        args[0], *decision, std::move(*from),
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

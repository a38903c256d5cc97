/*
 * Turns a focus request into a command answer: an empty agent kind means Claude, a failure becomes
 * a rejection carrying its text, and a success becomes an answer, a plain text locally and a
 * `where`/`text` object when asked from another machine.
 */
#include "focus/focus_command.h"

#include "focus/focus.h"

namespace tinkerholt {

CommandResult focus_session_answer(std::string_view session_id, std::string_view cwd,
                                   std::string_view agent) {
    FocusResult result = focus_session(session_id, cwd, agent.empty() ? kAgentClaude : agent);
    return result.ok ? CommandResult::answer(result.text) : CommandResult::reject(result.text);
}

CommandResult focus_from_afar_answer(std::string_view session_id, std::string_view cwd,
                                     std::string_view agent) {
    FocusResult r = focus_session_from_afar(session_id, cwd, agent.empty() ? kAgentClaude : agent);
    if (!r.ok) return CommandResult::reject(r.text);
    // `where` is empty when only a window was raised and nothing inside a terminal was selected.
    return CommandResult::answer({{"where", r.where}, {"text", r.text}});
}

}  // namespace tinkerholt

#include "focus/focus_command.h"

#include "focus/focus.h"

namespace tinkerholt {

void register_focus(Bridge& bridge) {
    bridge.add("focus_session", {"sessionId", "cwd"}, [](const std::vector<std::string>& args) {
        FocusResult result = focus_session(args[0], args[1]);
        return result.ok ? CommandResult::answer(result.text) : CommandResult::reject(result.text);
    });
}

}  // namespace tinkerholt

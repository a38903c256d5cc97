// The focus request with the macOS process sources and order of steps, kept
// apart so the core logic links without them.
#include "focus/focus.h"

namespace tinkerholt {

FocusResult focus_session(std::string_view session_id, std::string_view cwd,
                          std::string_view agent) {
    auto lister = sys::make_default_process_lister();
    auto inspector = sys::make_default_process_inspector();
    return focus_session(*lister, *inspector, session_id, cwd, agent);
}

// Terminal windows are not raised by process here.
bool raise_ssh_terminal(std::string_view) { return false; }

}  // namespace tinkerholt

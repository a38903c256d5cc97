// A focus asked through this machine's feed. The macOS terminals are reached
// through their applications, which come to the front as they are asked.
#include "focus/focus.h"

namespace tinkerholt {

FocusResult focus_session_from_afar(std::string_view session_id, std::string_view cwd,
                                    std::string_view agent) {
    return focus_session(session_id, cwd, agent);
}

}  // namespace tinkerholt

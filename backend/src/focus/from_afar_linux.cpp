// A focus asked through this machine's feed: /proc only, no display and no
// desktop bus, so the program that serves the feed links neither.
#include "focus/linux.h"

namespace tinkerholt {

FocusResult focus_session_from_afar(std::string_view session_id, std::string_view cwd,
                                    std::string_view agent) {
    auto lister = sys::make_default_process_lister();
    auto inspector = sys::make_default_process_inspector();
    auto tree = make_proc_tree();
    return focus_session_from_afar_linux(*lister, *inspector, *tree, session_id, cwd,
                                         live_registry(), agent);
}

}  // namespace tinkerholt

// The focus request with this build's process sources and desktop: /proc,
// the X11 display and the session bus.
#include <unistd.h>

#include "focus/linux.h"

namespace tinkerholt {

// The desktop holds references to `tree`, `windows` and `konsole`, so these locals must outlive
// the call below; the registry is read before it so the tmux pane Claude Code records for the
// agent can be used.
FocusResult focus_session(std::string_view session_id, std::string_view cwd,
                          std::string_view agent) {
    auto lister = sys::make_default_process_lister();
    auto inspector = sys::make_default_process_inspector();
    auto tree = make_proc_tree();
    auto windows = make_x11_window_raiser(kTerminalTimeLimit);
    auto konsole = make_konsole_bus(kTerminalTimeLimit);
    LinuxDesktop desktop{*tree, *windows, *konsole, kTerminalTimeLimit};
    desktop.registry = live_registry();
    return focus_session_linux(*lister, *inspector, desktop, session_id, cwd, agent);
}

bool raise_ssh_terminal(std::string_view dest) {
    auto lister = sys::make_default_process_lister();
    auto tree = make_proc_tree();
    auto windows = make_x11_window_raiser(kTerminalTimeLimit);
    // The own process id goes along because, as focus.h says, an ssh this program started is not
    // one to raise.
    const auto self = static_cast<uint32_t>(::getpid());
    // Only a window actually raised counts; a refusal, no window, no display or a time-out all
    // give false.
    return raise_ssh_window(*lister, *tree, *windows, dest, self).kind ==
           WindowOutcome::Kind::kRaised;
}

}  // namespace tinkerholt

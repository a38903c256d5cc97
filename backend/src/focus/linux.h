#pragma once

// Terminal focus on Linux: multiplexers first (they know the pane), then the
// terminal's own control interface (it knows the tab), then the terminal's
// top-level window. The desktop facilities sit behind small interfaces so
// that tests can fake them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "focus/focus.h"
#include "sys/process_table.h"

namespace tinkerholt {

// How long any one terminal tool, window request or bus call may take.
inline constexpr std::chrono::milliseconds kTerminalTimeLimit{5000};

// Parents and names of running processes.
class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    // The parent's id; nullopt when the process is gone or has none.
    virtual std::optional<uint32_t> parent(uint32_t pid) = 0;
    // The short program name ("xterm"); empty when unknown.
    virtual std::string name(uint32_t pid) = 0;
};

// The process and its ancestors, nearest first, ending before pid 1 (at most
// 64 steps, so a loop in a fake or racy table cannot run for ever).
std::vector<uint32_t> ancestry(ProcessTree& tree, uint32_t pid);

// What became of a request to bring a top-level window to the front.
struct WindowOutcome {
    enum class Kind {
        kRaised,       // the window manager made it the active window
        kRefused,      // asked, but another window stayed active
        kNoWindow,     // none of the processes owns a top-level window
        kWaylandOnly,  // a Wayland session and no X11 window: no portable request exists
        kNoDisplay,    // no display to talk to
        kTimedOut,     // the display server did not answer in time
        kNotAsked,     // no window was to be raised (a focus asked from another machine)
    };
    Kind kind = Kind::kNoWindow;
    uint32_t owner = 0;  // the process whose window it is, when one was found
};

// Brings to the front the top-level window of the first process in `pids`
// (nearest first) that owns one.
class WindowRaiser {
public:
    virtual ~WindowRaiser() = default;
    virtual WindowOutcome raise(const std::vector<uint32_t>& pids) = 0;
};

// Konsole's session bus interface.
class KonsoleBus {
public:
    virtual ~KonsoleBus() = default;
    struct Outcome {
        enum class Kind { kDone, kFailed, kTimedOut };
        Kind kind = Kind::kFailed;
        std::string detail;  // the bus error text on failure
    };
    // Makes session `session_id` current in the window at `window_path` of
    // the Konsole instance that owns `service`.
    virtual Outcome set_current_session(const std::string& service, const std::string& window_path,
                                        int session_id) = 0;
};

struct LinuxDesktop {
    ProcessTree& tree;
    WindowRaiser& windows;
    KonsoleBus& konsole;
    std::chrono::milliseconds time_limit = kTerminalTimeLimit;
    // Asked from another machine: Konsole's bus is not asked.
    bool from_afar = false;
    // Claude Code's own record of its live sessions: which process runs a
    // session, and in which tmux pane.
    std::vector<RegistryEntry> registry = {};
};

// The Linux order of steps over the given process sources and desktop.
FocusResult focus_session_linux(sys::ProcessLister& lister, sys::ProcessInspector& inspector,
                                LinuxDesktop& desktop, std::string_view session_id,
                                std::string_view cwd, std::string_view agent = kAgentClaude);

// The same asked from another machine: panes, windows and tabs are selected,
// no window is raised and Konsole's bus is left alone.
FocusResult focus_session_from_afar_linux(sys::ProcessLister& lister,
                                          sys::ProcessInspector& inspector, ProcessTree& tree,
                                          std::string_view session_id, std::string_view cwd,
                                          std::vector<RegistryEntry> registry = {},
                                          std::string_view agent = kAgentClaude);

// Whether an ssh command line (its words) connects to `dest`: a word equal to
// it, its host with the user or port written apart (user@host for
// ssh://user@host:port, host for user@host), or the other way round.
bool ssh_runs_to(const std::vector<std::string_view>& words, std::string_view dest);

// Raises the window of the terminal that runs an `ssh` to `dest`, leaving
// out the processes that descend from `self` (this program's own
// connections).
WindowOutcome raise_ssh_window(sys::ProcessLister& lister, ProcessTree& tree, WindowRaiser& windows,
                               std::string_view dest, uint32_t self);

// This build's facilities: /proc, the X11 display named by DISPLAY, the
// session bus named by the environment.
std::unique_ptr<ProcessTree> make_proc_tree(std::string proc_root = "/proc");
std::unique_ptr<WindowRaiser> make_x11_window_raiser(std::chrono::milliseconds time_limit);
std::unique_ptr<KonsoleBus> make_konsole_bus(std::chrono::milliseconds time_limit);

}  // namespace tinkerholt

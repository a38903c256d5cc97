#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "agents/registry.h"
#include "sys/process_table.h"
#include "sys/result.h"

namespace tinkerholt {

// The answer of a focus request: a success or an error text, already in the
// current language.
struct FocusResult {
    bool ok = false;
    std::string text;
    // What selected the agent's pane, window or tab ("tmux", "screen",
    // "kitty", "WezTerm", "Konsole"); empty when nothing inside a terminal
    // was selected.
    std::string where = {};
};

// Brings the terminal tab, pane or cmux workspace that runs the agent of
// `session_id` to the front. The agent is the `claude` process whose command
// line holds "--session-id <id>"; failing that, the only other agent whose
// working folder is `cwd`. Every tool has a time limit (see
// `terminal_timed_out`) and nothing throws. Nothing from the session is spliced into a script or a
// shell line: tools get argument vectors, scripts get their values as argv.
// A session of another kind of agent (Codex, Gemini CLI) is that kind's
// process, found the same way.
FocusResult focus_session(sys::ProcessLister& lister, sys::ProcessInspector& inspector,
                          std::string_view session_id, std::string_view cwd,
                          std::string_view agent = kAgentClaude);

// The same with this build's default process sources.
FocusResult focus_session(std::string_view session_id, std::string_view cwd,
                          std::string_view agent = kAgentClaude);

// The focus another machine asks for through this one's feed: the agent's
// pane, window or tab is selected as a click here would (tmux, screen,
// kitty, WezTerm), but no window is brought to the front, since nobody may
// be looking at this machine's screen. Uses no display and no desktop bus.
FocusResult focus_session_from_afar(std::string_view session_id, std::string_view cwd,
                                    std::string_view agent = kAgentClaude);

// Brings to the front the window of a terminal on this machine that runs an
// `ssh` to `dest` (not one this program started). True when one was raised.
bool raise_ssh_terminal(std::string_view dest);

// How one `osascript -` run ended.
struct ScriptOutcome {
    enum class Kind {
        kOutput,      // exit status 0; text is the trimmed standard output
        kNotStarted,  // text is "osascript: " and the system's error text
        kFailed,      // any other end; text is the trimmed standard error
    };
    Kind kind = Kind::kNotStarted;
    std::string text;

    bool ok() const { return kind == Kind::kOutput; }
};

// Sends `script` to `osascript -` on standard input with `args` as its argv
// and waits for the end and both outputs.
ScriptOutcome run_osascript(std::string_view script, const std::vector<std::string>& args);

// The text saying that an application refused to be controlled, with the
// Automation permission hint, in the current language; `detail` unchanged.
std::string automation_err(std::string_view name_ja, std::string_view name_en,
                           std::string_view detail);

using LaunchEnv = std::vector<std::pair<std::string, std::string>>;

// The live sessions of this user's Claude Code, by its registry.
std::vector<RegistryEntry> live_registry();

// The process id of the agent that runs a session, or the error text that
// ends the request: the agent started with the session's id, else the one
// Claude Code's registry names for it, else the only agent in `cwd`.
// The agent's kind says which processes are looked at.
Result<uint32_t> find_agent(sys::ProcessLister& lister, std::string_view session_id,
                            std::string_view cwd, const std::vector<RegistryEntry>& registry = {},
                            std::string_view agent = kAgentClaude);

// The error for a terminal tool that did not finish within `limit`.
FocusResult terminal_timed_out(std::string_view tool, std::chrono::milliseconds limit);
// The error for a terminal tool stopped for printing too much.
FocusResult terminal_said_too_much(std::string_view tool);

// Selects the agent's own tmux window and pane: on the tmux server its
// launch environment names (TMUX; else the one tmux finds itself), the pane
// it names (TMUX_PANE, else `pane` as Claude Code's registry gives it),
// else the first pane whose current folder is `dir`. Each tmux run is
// limited to `limit`.
struct TmuxSwitch {
    enum class Kind { kSwitched, kNoPane, kTimedOut, kTooMuch };
    Kind kind = Kind::kNoPane;
    std::string target;  // session:window.pane, when switched
};
TmuxSwitch tmux_switch_pane(const LaunchEnv& env, std::string_view pane, std::string_view dir,
                            std::chrono::milliseconds limit);

// What a tmux run needs to reach the agent's own server: its TMUX, when the
// launch environment names one.
std::vector<std::pair<std::string, std::string>> tmux_server_env(const LaunchEnv& env);

// The value of the first pair named `name`.
std::optional<std::string_view> env_lookup(const LaunchEnv& env, std::string_view name);

// The tmux step: selects the window and pane whose current folder is `dir`,
// then calls `raise` with the terminal application's bundle identifier.
// nullopt when tmux is missing, fails, or has no such pane; the time-out
// error when it does not answer.
std::optional<FocusResult> focus_tmux(const LaunchEnv& env, std::string_view dir,
                                      const std::function<void(const std::string&)>& raise);

}  // namespace tinkerholt

// The focus request on macOS, step by step: cmux, then tmux (with the
// terminal application raised), then the tab of iTerm2 or Terminal that owns
// the agent's terminal device, each driven by its own tool or AppleScript.
// Built everywhere: its tools are faked in tests.

#include "focus/focus.h"
#include "focus/raise.h"
#include "focus/scripts.h"
#include "ports/lang.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// Terminal tools answer at once when they answer at all. AppleScript may wait
// for the user to grant the Automation permission in a system prompt.
constexpr std::chrono::milliseconds kToolTimeLimit{5000};
// Two minutes, against five seconds for the terminal tools; run_osascript applies it to every
// script, the cmux one included.
constexpr std::chrono::milliseconds kScriptTimeLimit{120000};

// Both wrap FocusResult's ok flag and message text; they keep the step functions below to one line
// per outcome.
FocusResult success(std::string text) { return {true, std::move(text)}; }
FocusResult failure(std::string text) { return {false, std::move(text)}; }

// Returned whenever the agent's process can't be tied to cmux, a tmux pane or an iTerm2 or
// Terminal tab.
FocusResult no_terminal() {
    return failure(tr("起動元（cmux/tmux/ターミナル）を特定できませんでした",
                      "Couldn't locate the launching cmux/tmux/terminal session"));
}

// Only reached when CMUX_WORKSPACE_ID exists. The panel id prefers CMUX_PANEL_ID, then
// CMUX_SURFACE_ID; with neither it is empty, and the script then only selects the workspace's tab.
FocusResult focus_cmux(const LaunchEnv& env) {
    std::string workspace(env_lookup(env, "CMUX_WORKSPACE_ID").value_or(""));
    auto panel = env_lookup(env, "CMUX_PANEL_ID");
    if (!panel) panel = env_lookup(env, "CMUX_SURFACE_ID");
    ScriptOutcome outcome =
        run_osascript(kCmuxScript, {workspace, std::string(panel.value_or(""))});
    // kNotStarted passes osascript's start error through as it is; kFailed, which run_osascript
    // also uses for timeouts and oversized output, gets the Automation permission hint in front.
    switch (outcome.kind) {
        case ScriptOutcome::Kind::kNotStarted:
            return failure(outcome.text);
        case ScriptOutcome::Kind::kFailed:
            return failure(tr("cmux への切り替えに失敗しました（システム設定 > "
                              "プライバシーとセキュリティ > オートメーション で Tinkerholt に "
                              "cmux の許可が必要かもしれません）: ",
                              "Failed to switch cmux (you may need to allow Tinkerholt to control "
                              "cmux under System Settings > Privacy & Security > Automation): ") +
                           outcome.text);
        case ScriptOutcome::Kind::kOutput:
            break;
    }
    // The script answers "NOTFOUND" when no tab's id equals the workspace id; any other output,
    // normally "OK", counts as success.
    if (outcome.text == "NOTFOUND") {
        return failure(tr("cmux に対象ワークスペースが見つかりませんでした（タブを閉じた？）",
                          "Couldn't find the target workspace in cmux (tab closed?)"));
    }
    return success(tr("cmux ワークスペースへ移動しました", "Switched to the cmux workspace"));
}

// The texts and names of one AppleScript-driven terminal application.
struct ScriptedTerminal {
    // The script receives the terminal device path as its only argument.
    std::string_view script;
    std::string_view name_ja, name_en;
    std::string_view not_found_ja, not_found_en;
    std::string_view switched_ja, switched_en;
};

// The two name fields are passed to automation_err, and the other pairs go through tr for the
// chosen language.
constexpr ScriptedTerminal kIterm{
    kItermScript,
    "iTerm2",
    "iTerm2",
    "iTerm2 に対象タブが見つかりませんでした（タブを閉じた？）",
    "Couldn't find the target tab in iTerm2 (tab closed?)",
    "iTerm2 へ移動しました",
    "Switched to iTerm2",
};

constexpr ScriptedTerminal kTerminal{
    kTerminalScript,
    "ターミナル",
    "Terminal",
    "ターミナルに対象タブが見つかりませんでした（タブを閉じた？）",
    "Couldn't find the target tab in Terminal (tab closed?)",
    "ターミナルへ移動しました",
    "Switched to Terminal",
};

FocusResult focus_device(sys::ProcessInspector& inspector, uint32_t pid, const LaunchEnv& env) {
    auto listed = inspector.terminal(pid);
    if (!listed) return no_terminal();
    std::string_view name = sys::trim(*listed);
    if (name.empty() || name == "?" || name == "??") return no_terminal();
    const std::string device = "/dev/" + std::string(name);

    // Only these two TERM_PROGRAM values lead anywhere; any other terminal ends in no_terminal,
    // even when a device was found.
    auto program = env_lookup(env, "TERM_PROGRAM");
    const ScriptedTerminal* app = nullptr;
    if (program == "iTerm.app") app = &kIterm;
    if (program == "Apple_Terminal") app = &kTerminal;
    if (!app) return no_terminal();

    ScriptOutcome outcome = run_osascript(app->script, {device});
    if (!outcome.ok()) return failure(automation_err(app->name_ja, app->name_en, outcome.text));
    if (outcome.text == "NOTFOUND") return failure(tr(app->not_found_ja, app->not_found_en));
    return success(tr(app->switched_ja, app->switched_en));
}

}  // namespace

// The "-" argument makes osascript read the script from standard input, so the script text never
// becomes an argument, and args become the script's argv. Timeout and oversized output are checked
// before start failure and exit status; success keeps trimmed standard output, failure keeps
// trimmed error output.
ScriptOutcome run_osascript(std::string_view script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r =
        sys::run_process({"osascript", std::move(argv), {}, std::string(script), kScriptTimeLimit});
    if (r.timed_out)
        return {ScriptOutcome::Kind::kFailed,
                terminal_timed_out("osascript", kScriptTimeLimit).text};
    if (r.too_much_output)
        return {ScriptOutcome::Kind::kFailed, terminal_said_too_much("osascript").text};
    if (!r.started) return {ScriptOutcome::Kind::kNotStarted, "osascript: " + r.start_error};
    if (r.success()) {
        return {ScriptOutcome::Kind::kOutput, std::string(sys::trim(sys::lossy_utf8(r.out)))};
    }
    return {ScriptOutcome::Kind::kFailed, std::string(sys::trim(sys::lossy_utf8(r.err)))};
}

// Both language texts are built around the application name, and the detail is appended
// untranslated.
std::string automation_err(std::string_view name_ja, std::string_view name_en,
                           std::string_view detail) {
    const std::string ja(name_ja), en(name_en);
    return tr(ja +
                  " への切り替えに失敗しました（システム設定 > プライバシーとセキュリティ > "
                  "オートメーション で Tinkerholt に " +
                  ja + " の許可が必要かもしれません）: ",
              "Failed to switch to " + en + " (you may need to allow Tinkerholt to control " + en +
                  " under System Settings > Privacy & Security > Automation): ") +
           std::string(detail);
}

// nullopt means no tmux pane matched dir, so the caller falls through to the device step, while a
// timeout or oversized output ends the request. After a switch, Terminal's bundle is raised when
// TERM_PROGRAM is Apple_Terminal, and iTerm2's in every other case.
std::optional<FocusResult> focus_tmux(const LaunchEnv& env, std::string_view dir,
                                      const std::function<void(const std::string&)>& raise) {
    TmuxSwitch done = tmux_switch_pane(env, {}, dir, kToolTimeLimit);
    if (done.kind == TmuxSwitch::Kind::kTimedOut) return terminal_timed_out("tmux", kToolTimeLimit);
    if (done.kind == TmuxSwitch::Kind::kTooMuch) return terminal_said_too_much("tmux");
    if (done.kind == TmuxSwitch::Kind::kNoPane) return std::nullopt;
    const bool apple_terminal = env_lookup(env, "TERM_PROGRAM") == "Apple_Terminal";
    raise(apple_terminal ? "com.apple.Terminal" : "com.googlecode.iterm2");
    return success(tr("tmux ペインへ移動しました", "Switched to the tmux pane"));
}

// The agent is found by session id and cwd. Without a readable environment every lookup below
// misses, so the request ends in focus_device's no_terminal.
FocusResult focus_session(sys::ProcessLister& lister, sys::ProcessInspector& inspector,
                          std::string_view session_id, std::string_view cwd,
                          std::string_view kind) {
    Result<uint32_t> agent = find_agent(lister, session_id, cwd, {}, kind);
    if (!agent) return failure(agent.error());
    const uint32_t pid = *agent;

    const LaunchEnv env = inspector.environment(pid).value_or(LaunchEnv{});
    auto program = env_lookup(env, "TERM_PROGRAM");
    const bool native = program == "iTerm.app" || program == "Apple_Terminal";

    // cmux is tried only when TERM_PROGRAM names neither iTerm2 nor Terminal; otherwise the native
    // tab lookup is used.
    if (env_lookup(env, "CMUX_WORKSPACE_ID") && !native) return focus_cmux(env);

    if (env_lookup(env, "TMUX")) {
        // The directory tmux_switch_pane matches comes from PWD, else OLDPWD; with neither, tmux
        // is skipped.
        auto dir = env_lookup(env, "PWD");
        if (!dir) dir = env_lookup(env, "OLDPWD");
        if (dir) {
            if (auto done = focus_tmux(env, *dir, raise_terminal_app)) return *done;
        }
    }

    return focus_device(inspector, pid, env);
}

}  // namespace tinkerholt

#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace tinkerholt::hooks {

// The agents whose hooks Tinkerholt installs, each in a file of its own.
enum class HookAgent { Claude, Codex, Gemini };

// $HOME/.claude/settings.json; nothing without a home folder.
std::optional<std::filesystem::path> settings_path();

// The command line Claude Code runs for our hook: the program's absolute
// path (single-quoted when it needs quoting) followed by " hook".
std::string hook_command_for(const std::filesystem::path& program);

// True for a command line that runs some copy of this program's hook.
bool is_our_command(std::string_view command);

// Adds our hook entry to every event we follow, beside the entries already
// there; an entry of ours pointing at another copy is pointed at `command`.
// With `answer_seconds`, the PermissionRequest entry waits for the village's
// answer: it runs `command --timeout=SECONDS` with that "timeout"; without,
// it is a plain entry again. Returns whether anything changed; fails when
// `settings` is not an object or its "hooks" is not shaped as Claude Code
// expects.
// The events are the agent's: Codex's hooks.json and Gemini CLI's settings
// hold their hooks in the same shape as Claude Code's settings.
Result<bool> add_our_hooks(nlohmann::ordered_json& settings, const std::string& command,
                           std::optional<int> answer_seconds = std::nullopt,
                           HookAgent agent = HookAgent::Claude);

// The answer timeout of our PermissionRequest entry running `command`;
// nothing when it does not wait for answers.
std::optional<int> installed_answer_seconds(const nlohmann::ordered_json& settings,
                                            const std::string& command);

// Removes every entry of ours, and the groups, event lists and "hooks"
// object that this leaves empty. Returns whether anything changed; fails
// when the shape is not as Claude Code expects.
Result<bool> remove_our_hooks(nlohmann::ordered_json& settings);

// How many of the events we follow have an entry running exactly `command`.
size_t installed_events(const nlohmann::ordered_json& settings, const std::string& command,
                        HookAgent agent = HookAgent::Claude);
size_t followed_event_count(HookAgent agent = HookAgent::Claude);

// The status-line command Claude Code runs: the program's path (quoted as
// for the hook) followed by " statusline".
std::string statusline_command_for(const std::filesystem::path& program);

// For a status-line command of ours: the user's own command it wraps ("" for
// none). Nothing for a command that is not ours.
std::optional<std::string> our_statusline_wraps(std::string_view command);

// Makes Claude Code's status line run `command`, ours, with a command the
// user had running inside it (`command -- /bin/sh -c 'THEIRS'`), so theirs
// still shows. Returns whether anything changed; fails when "statusLine" is
// there but is not an object with a command.
Result<bool> add_our_statusline(nlohmann::ordered_json& settings, const std::string& command);

// Puts back what add_our_statusline replaced: the user's own command, or no
// status line at all. Returns whether anything changed.
Result<bool> remove_our_statusline(nlohmann::ordered_json& settings);

// The subcommands. Messages go to `out`, errors to `err`; they return the
// exit status. A settings file that is missing is created (install only);
// one that is not valid JSON, or cannot be written, is left untouched.
// Writes replace the file atomically with the same permissions, after a
// one-time copy of the original beside it. Install with a `statusline`
// command also sets up the status line; uninstall always puts it back.
int hooks_install(const std::filesystem::path& settings, const std::string& command,
                  std::ostream& out, std::ostream& err,
                  std::optional<int> answer_seconds = std::nullopt,
                  const std::string& statusline = {});
int hooks_uninstall(const std::filesystem::path& settings, std::ostream& out, std::ostream& err);
int hooks_status(const std::filesystem::path& settings, const std::string& command,
                 const std::optional<std::filesystem::path>& state, uint64_t now_ms,
                 std::ostream& out);

// Whether permission prompts wait for the village's answer (the settings),
// whether an app answers now (the answers folder; none: $XDG_RUNTIME_DIR is
// not set), and the last answer recorded in the event log of `state`.
void answering_status(const std::filesystem::path& settings, const std::string& command,
                      const std::optional<std::filesystem::path>& answers,
                      const std::optional<std::filesystem::path>& state, uint64_t now_ms,
                      std::ostream& out);

// Another agent's hooks file, while that agent is on this machine: Codex's
// $CODEX_HOME/hooks.json (~/.codex by default) once that folder exists, and
// Gemini CLI's ~/.gemini/settings.json once ~/.gemini exists.
struct HookFile {
    HookAgent agent = HookAgent::Codex;
    std::filesystem::path path;
};
std::vector<HookFile> other_hook_files();

// The same subcommands for another agent's file, edited the same way (no
// status line; Gemini CLI's hooks cannot answer a prompt, so
// `answer_seconds` is Codex's alone). Install says that Codex asks the user
// once to review new hooks.
int hooks_install(const HookFile& file, const std::string& command, std::ostream& out,
                  std::ostream& err, std::optional<int> answer_seconds = std::nullopt);
int hooks_uninstall(const HookFile& file, std::ostream& out, std::ostream& err);
// One line: whether our hooks are in the file.
void hooks_status(const HookFile& file, const std::string& command, std::ostream& out);

// The backup written before the first change: "<settings>.tinkerholt-backup".
std::filesystem::path backup_path(const std::filesystem::path& settings);

}  // namespace tinkerholt::hooks

#pragma once

// Typing into the terminal an agent runs in: a reply the user wrote in the
// village, or the number that chooses a question's option. Only terminals
// whose own tools take literal text are used (a tmux pane, a GNU screen
// window, kitty and WezTerm with their remote control), every tool gets an
// argument vector or its standard input, never a shell, and the text arrives
// as the user wrote it or not at all.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.h"
#include "focus/focus.h"
#include "sys/process_table.h"

namespace tinkerholt {

// The longest reply typed, in characters.
inline constexpr size_t kMaxReplyChars = 4000;
// How long one run of a terminal's tool may take.
inline constexpr std::chrono::milliseconds kTypingTimeLimit{5000};

// Where an agent's terminal takes typed text, as its launch environment (and
// Claude Code's registry, for the tmux pane) tell.
struct TypingTarget {
    enum class Kind { Tmux, Screen, Kitty, Wezterm };
    Kind kind = Kind::Tmux;
    // The pane, window or window id: "%3" (tmux), "2" (screen, kitty,
    // WezTerm).
    std::string place;
    // How its tool reaches the terminal: TMUX, STY, KITTY_LISTEN_ON or
    // WEZTERM_UNIX_SOCKET ("" where the tool finds it alone).
    std::string server;

    bool operator==(const TypingTarget&) const = default;
};

// "tmux", "screen", "kitty", "wezterm": a session's `terminal`.
std::string_view terminal_name(TypingTarget::Kind kind);

// The terminal that `env` (the agent's launch environment) and `pane` (the
// tmux pane Claude Code's registry names, "" for none) lead to, in the order
// a click tries them; none when no terminal there takes typed text (kitty
// without remote control, a terminal with no control tool).
std::optional<TypingTarget> typing_target(const LaunchEnv& env, std::string_view pane);

// Why `text` cannot be typed as the user wrote it, in the current language:
// nothing in it, longer than kMaxReplyChars, or a control character other
// than a line break (a terminal would act on it rather than show it).
// Nothing when it can.
std::optional<std::string> untypable(std::string_view text);

// Types `text` into the terminal and, with Enter::Yes, presses Enter. Long
// text goes in pieces, so the agent takes it as typed rather than pasted; a
// line break goes as the key that breaks a line in Claude Code's prompt
// (Ctrl+J). Each tool run has `limit`. The answer says what was typed where,
// or why it was not.
enum class Enter { No, Yes };
FocusResult type_into(const TypingTarget& target, std::string_view text, Enter enter,
                      std::chrono::milliseconds limit);

// The agent of a session and where it can be typed into, as a click would
// find it: the text that ends the request when there is none.
Result<TypingTarget> typing_target_of(sys::ProcessLister& lister, sys::ProcessInspector& inspector,
                                      std::string_view session_id, std::string_view cwd,
                                      const std::vector<RegistryEntry>& registry);

}  // namespace tinkerholt

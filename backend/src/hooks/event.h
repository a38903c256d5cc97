#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tinkerholt::hooks {

// The lifecycle events of Claude Code that say something about whose turn it
// is. Anything else Claude Code sends is dropped.
enum class EventKind {
    PreToolUse,
    PermissionRequest,
    PostToolUse,
    PostToolUseFailure,
    Notification,
    UserPromptSubmit,
    Stop,
    SessionStart,
    SessionEnd,
};

// One hook event as the event log keeps it: only what the states need.
struct HookEvent {
    uint64_t ms = 0;  // when our hook received it (Claude Code sends no time)
    EventKind kind = EventKind::Stop;
    std::string session_id;
    std::string tool;               // tool events; a permission notification's tool
    std::string notification_type;  // Notification only: "permission_prompt", ...
    std::string agent_id;           // the subagent it comes from; "" for the main session

    bool operator==(const HookEvent&) const = default;
};

// Longest session id and tool name kept; a longer id drops the event, a
// longer tool name is cut.
inline constexpr size_t kMaxIdBytes = 128;
inline constexpr size_t kMaxToolBytes = 128;
inline constexpr size_t kMaxTypeBytes = 64;

// A session or agent id we keep: non-empty, at most kMaxIdBytes, and of
// letters, digits, '-', '_' and '.' only.
bool plausible_id(std::string_view id);

// A tool name as shown to the user: valid UTF-8, no control characters, at
// most kMaxToolBytes.
std::string clean_tool(std::string_view raw);

// The hook event names Claude Code uses, in `EventKind` order.
std::string_view event_name(EventKind kind);
std::optional<EventKind> event_kind(std::string_view name);

// Reads the JSON object Claude Code writes to a hook's standard input
// (`hook_event_name`, `session_id`, `tool_name`, `notification_type`,
// `message`, `agent_id`); other fields are ignored. Codex writes the same;
// Gemini CLI's events have names of their own (BeforeAgent, AfterAgent,
// BeforeTool, AfterTool) and its permission notification another type
// (ToolPermission), which are read as Claude Code's. Nothing for text that is not a JSON
// object, an event we do not follow, or a missing or implausible session id.
std::optional<HookEvent> parse_hook_input(std::string_view json, uint64_t now_ms);

// One compact line of the event log, newline included.
std::string event_line(const HookEvent& e);

// The event of one log line (without its newline); nothing when malformed.
std::optional<HookEvent> parse_event_line(std::string_view line);

}  // namespace tinkerholt::hooks

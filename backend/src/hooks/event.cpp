/*
 * Turns the JSON a hook receives from an agent CLI into a HookEvent, and writes and reads that
 * event as one JSON line of the event log. parse_hook_input looks the event name up in kNames,
 * then in kOtherNames. It rejects input without a plausible session id, cleans the tool name and
 * works out a notification type. event_line writes the checked fields back out, and
 * parse_event_line reads such a line with the same checks. Both parsers use one thread_local
 * simdjson parser, so no parse state is shared between threads.
 */
#include "hooks/event.h"

#include <simdjson.h>

#include <array>
#include <utility>

#include "sys/text.h"

namespace tinkerholt::hooks {
namespace {

// The order must match EventKind's: event_name indexes this array by the enum value, and
// event_kind casts the found index back to EventKind.
constexpr std::array<std::string_view, 9> kNames = {
    "PreToolUse",   "PermissionRequest", "PostToolUse", "PostToolUseFailure",
    "Notification", "UserPromptSubmit",  "Stop",        "SessionStart",
    "SessionEnd",
};

// The same moments under the names Gemini CLI gives them, and Codex's
// Interrupt (the user stopped the turn: it is theirs again).
constexpr std::pair<std::string_view, EventKind> kOtherNames[] = {
    {"BeforeAgent", EventKind::UserPromptSubmit},
    {"AfterAgent", EventKind::Stop},
    {"BeforeTool", EventKind::PreToolUse},
    {"AfterTool", EventKind::PostToolUse},
    {"Interrupt", EventKind::Stop},
};

// Gemini CLI's notification when a tool needs the user's approval.
constexpr std::string_view kGeminiPermission = "ToolPermission";

std::string_view string_at(simdjson::dom::object obj, std::string_view key) {
    std::string_view value;
    // A missing key and a non-string value both give an empty view, which callers treat as absent.
    if (obj[key].get_string().get(value) != simdjson::SUCCESS) return {};
    return value;
}

bool plausible_type(std::string_view type) {
    // Only lowercase letters and underscores pass, so "idle_prompt" passes and "ToolPermission"
    // does not. An empty type passes too.
    if (type.size() > kMaxTypeBytes) return false;
    for (char c : type) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

simdjson::dom::parser& parser() {
    // Reusing one parser per thread keeps its buffers between calls. Views into a parsed document
    // last only until that thread's next parse, so the parsers copy what they keep into the
    // HookEvent.
    thread_local simdjson::dom::parser p;
    return p;
}

// Older Claude Code versions send a Notification without its type; the
// message then tells what it is about.
void type_from_message(HookEvent& e, std::string_view message) {
    constexpr std::string_view kPermission = "Claude needs your permission to use ";
    if (message.starts_with(kPermission)) {
        e.notification_type = "permission_prompt";
        // The rest of the message is the tool, so "…permission to use Bash" gives "Bash". A tool
        // already taken from tool_name is kept.
        if (e.tool.empty()) e.tool = clean_tool(message.substr(kPermission.size()));
    } else if (message.starts_with("Claude is waiting for your input")) {
        e.notification_type = "idle_prompt";
    }
}

}  // namespace

// Session ids are UUIDs; anything outside a conservative alphabet is not one
// and would only end up in places that trust it less than we do.
bool plausible_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string clean_tool(std::string_view raw) {
    std::string tool = sys::lossy_utf8(raw);
    for (char& c : tool) {
        // Control bytes and DEL become spaces, so a tool name can never break the one-line record.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    if (tool.size() > kMaxToolBytes) {
        size_t cut = kMaxToolBytes;
        while (cut > 0 && (static_cast<unsigned char>(tool[cut]) & 0xC0) == 0x80) --cut;
        tool.resize(cut);
    }
    return tool;
}

std::string_view event_name(EventKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::optional<EventKind> event_kind(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<EventKind>(i);
    }
    return std::nullopt;
}

std::optional<HookEvent> parse_hook_input(std::string_view json, uint64_t now_ms) {
    simdjson::dom::object obj;
    if (parser().parse(json.data(), json.size(), true).get(obj) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    const std::string_view name = string_at(obj, "hook_event_name");
    auto kind = event_kind(name);
    // The other names are tried only when kNames had no match.
    for (const auto& [other, same] : kOtherNames) {
        if (!kind && name == other) kind = same;
    }
    if (!kind) return std::nullopt;
    const std::string_view id = string_at(obj, "session_id");
    if (!plausible_id(id)) return std::nullopt;

    HookEvent e;
    e.ms = now_ms;
    e.kind = *kind;
    e.session_id = std::string(id);
    e.tool = clean_tool(string_at(obj, "tool_name"));
    // A missing or implausible agent id is dropped; the event itself is still kept.
    if (const std::string_view agent = string_at(obj, "agent_id"); plausible_id(agent)) {
        e.agent_id = std::string(agent);
    }
    if (e.kind == EventKind::Notification) {
        const std::string_view type = string_at(obj, "notification_type");
        // Gemini's permission notice is stored under the same type as Claude's. A type that is
        // present but implausible is dropped. Only an absent type is guessed from the message.
        if (type == kGeminiPermission) {
            e.notification_type = "permission_prompt";
        } else if (!type.empty() && plausible_type(type)) {
            e.notification_type = std::string(type);
        } else if (type.empty()) {
            type_from_message(e, string_at(obj, "message"));
        }
    }
    return e;
}

std::string event_line(const HookEvent& e) {
    // Every text was checked or cleaned on the way in; the tool name is the
    // only one that may need escaping.
    std::string line = "{\"ms\":" + std::to_string(e.ms) + ",\"event\":\"";
    line += event_name(e.kind);
    line += "\",\"session_id\":\"" + e.session_id + "\"";
    if (!e.tool.empty()) {
        line += ",\"tool\":\"";
        for (char c : e.tool) {
            // Only a quote and a backslash need escaping here, because clean_tool already turned
            // control bytes into spaces.
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    if (!e.notification_type.empty()) line += ",\"type\":\"" + e.notification_type + "\"";
    if (!e.agent_id.empty()) line += ",\"agent\":\"" + e.agent_id + "\"";
    line += "}\n";
    return line;
}

std::optional<HookEvent> parse_event_line(std::string_view line) {
    simdjson::dom::object obj;
    if (parser().parse(line.data(), line.size(), true).get(obj) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    uint64_t ms = 0;
    // A record without an unsigned integer ms is rejected.
    if (obj["ms"].get_uint64().get(ms) != simdjson::SUCCESS) return std::nullopt;
    auto kind = event_kind(string_at(obj, "event"));
    const std::string_view id = string_at(obj, "session_id");
    if (!kind || !plausible_id(id)) return std::nullopt;
    const std::string_view type = string_at(obj, "type");
    // A missing type reads as empty and passes; one that is present but malformed rejects the
    // whole record.
    if (!plausible_type(type)) return std::nullopt;
    HookEvent e;
    e.ms = ms;
    e.kind = *kind;
    e.session_id = std::string(id);
    // The tool is cleaned again on reading, so a record read back keeps the same limits as one
    // parsed from a hook.
    e.tool = clean_tool(string_at(obj, "tool"));
    e.notification_type = std::string(type);
    if (const std::string_view agent = string_at(obj, "agent"); plausible_id(agent)) {
        e.agent_id = std::string(agent);
    }
    return e;
}

}  // namespace tinkerholt::hooks

#include <string>

#include "sessions/agent_records.h"
#include "sessions/record.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

using simdjson::dom::array;
using simdjson::dom::object;

// The longest command a card shows as what the agent runs.
constexpr size_t kCommandChars = 200;

// What Codex writes in the user's place before the first prompt: the
// environment, the project's instructions (AGENTS.md), the skills.
constexpr std::string_view kInjected[] = {
    "<environment_context>", "<user_instructions>",        "# AGENTS.md instructions",
    "<skills_instructions>", "<permissions instructions>", "<turn_aborted>",
    "<user_shell_command>",
};

uint64_t count_at(object obj, std::string_view key) {
    uint64_t value = 0;
    return obj[key].get_uint64().get(value) == simdjson::SUCCESS ? value : 0;
}

void set_cwd(Session& s, object payload) {
    if (auto cwd = text_at(payload, "cwd"); cwd && !cwd->empty()) {
        s.cwd = *cwd;
        s.project = project_name_of(*cwd);
    }
}

// One line of at most kCommandChars characters.
std::string one_line(std::string_view text) {
    std::string line = sys::lossy_utf8(sys::trim(text));
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return std::string(sys::utf8_prefix(line, kCommandChars));
}

// What a call runs, as the card shows it: a command's own words, else the
// tool's name.
std::string call_text(object call) {
    const std::string_view name = text_at(call, "name").value_or("");
    if (name == "exec_command" || name == "shell" || name == "shell_command") {
        // Its arguments are JSON in a string.
        std::string_view args;
        simdjson::dom::parser parser;
        object parsed;
        if (call["arguments"].get_string().get(args) == simdjson::SUCCESS &&
            parser.parse(args.data(), args.size()).get_object().get(parsed) == simdjson::SUCCESS) {
            if (auto cmd = text_at(parsed, "cmd")) return one_line(*cmd);
            if (auto cmd = text_at(parsed, "command")) return one_line(*cmd);
            array words;
            if (parsed["command"].get_array().get(words) == simdjson::SUCCESS) {
                std::string joined;
                for (auto w : words) {
                    std::string_view word;
                    if (w.get_string().get(word) != simdjson::SUCCESS) continue;
                    if (!joined.empty()) joined += ' ';
                    joined += word;
                    if (joined.size() > 4 * kCommandChars) break;
                }
                // A shell running one script: the script is the command.
                if (joined.starts_with("bash -lc ")) joined.erase(0, 9);
                if (!joined.empty()) return one_line(joined);
            }
        }
    }
    return one_line(name);
}

// The user's own prompt, as a title: never what Codex writes in their place.
void note_prompt(Session& s, std::string_view text) {
    if (!s.title.empty()) return;
    const std::string_view trimmed = sys::trim(text);
    for (std::string_view injected : kInjected) {
        if (trimmed.starts_with(injected)) return;
    }
    if (auto title = title_of_prompt(trimmed)) s.title = std::move(*title);
}

// A finished item: the user's message gives the title.
void note_item(Session& s, object item) {
    if (text_at(item, "type") != "UserMessage") return;
    array content;
    if (item["content"].get_array().get(content) != simdjson::SUCCESS) return;
    for (auto part : content) {
        object obj;
        if (part.get_object().get(obj) != simdjson::SUCCESS) continue;
        if (auto text = text_at(obj, "text")) return note_prompt(s, *text);
    }
}

void note_tokens(Session& s, object payload) {
    object info;
    if (payload["info"].get_object().get(info) != simdjson::SUCCESS) return;
    object last;
    if (info["last_token_usage"].get_object().get(last) == simdjson::SUCCESS) {
        // Cached input is part of the input Codex counts.
        s.context_tokens = count_at(last, "input_tokens");
    }
    if (const uint64_t window = count_at(info, "model_context_window"); window > 0)
        s.context_limit = window;
}

// Whether an event tells of the turn (the others, such as token counts, may
// come after the agent has stopped to ask, and must not look like news).
bool is_turn_event(std::string_view kind) {
    return kind == "task_started" || kind == "task_complete" || kind == "turn_aborted" ||
           kind == "item_completed" || kind == "user_message" || kind == "agent_message";
}

void apply_event(Session& s, object payload) {
    const std::string_view kind = text_at(payload, "type").value_or("");
    if (kind == "task_started") {
        s.last_kind = "user";
        if (const uint64_t window = count_at(payload, "model_context_window"); window > 0)
            s.context_limit = window;
    } else if (kind == "task_complete" || kind == "turn_aborted") {
        s.last_kind = "assistant_text";
    } else if (kind == "token_count") {
        note_tokens(s, payload);
    } else if (kind == "item_completed") {
        object item;
        if (payload["item"].get_object().get(item) == simdjson::SUCCESS) note_item(s, item);
    } else if (kind == "user_message") {
        if (auto text = text_at(payload, "message")) note_prompt(s, *text);
    }
}

void apply_item(Session& s, object payload) {
    const std::string_view kind = text_at(payload, "type").value_or("");
    if (kind == "message") {
        ++s.msg_count;
    } else if (kind == "function_call" || kind == "custom_tool_call" ||
               kind == "local_shell_call") {
        ++s.msg_count;
        s.last_kind = "assistant_tool";
        s.tool = call_text(payload);
    } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
        s.last_kind = "tool_result";
    }
}

}  // namespace

void apply_codex_record(Session& s, object rec, std::optional<uint64_t> now_ms) {
    const auto type = text_at(rec, "type");
    object payload;
    if (!type || rec["payload"].get_object().get(payload) != simdjson::SUCCESS) return;

    // The time of the records that tell what the agent does.
    const bool news =
        *type == "session_meta" || *type == "turn_context" || *type == "response_item" ||
        (*type == "event_msg" && is_turn_event(text_at(payload, "type").value_or("")));
    if (news) {
        std::optional<int64_t> ts;
        if (auto text = text_at(rec, "timestamp")) ts = parse_iso_ms(*text);
        s.last_ms = ts ? static_cast<uint64_t>(std::max<int64_t>(*ts, 0))
                       : (now_ms ? *now_ms : sys::now_ms());
    }

    if (*type == "session_meta") {
        set_cwd(s, payload);
        object git;
        if (payload["git"].get_object().get(git) == simdjson::SUCCESS) {
            if (auto branch = text_at(git, "branch"); branch && !branch->empty())
                s.branch = *branch;
        }
    } else if (*type == "turn_context") {
        set_cwd(s, payload);
        if (auto model = text_at(payload, "model"); model && !model->empty()) s.model = *model;
    } else if (*type == "event_msg") {
        apply_event(s, payload);
    } else if (*type == "response_item") {
        apply_item(s, payload);
    } else if (*type == "compacted") {
        // The context starts again; the next request tells how full.
        s.context_tokens = 0;
    }
}

}  // namespace tinkerholt

#include <string>

#include "sessions/agent_records.h"
#include "sessions/record.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// What Gemini CLI sends as the first user message of every chat.
constexpr std::string_view kSessionContext = "<session_context>";

uint64_t time_of(object obj, std::string_view key, std::optional<uint64_t> now_ms) {
    if (auto text = text_at(obj, key)) {
        if (auto ts = parse_iso_ms(*text)) return static_cast<uint64_t>(std::max<int64_t>(*ts, 0));
    }
    return now_ms ? *now_ms : sys::now_ms();
}

// What a message's content holds: text (a string, or parts with "text") and
// function responses.
struct Content {
    std::optional<std::string_view> text;  // the first non-blank text
    bool responses = false;
};

Content content_of(object message) {
    Content c;
    std::string_view whole;
    if (message["content"].get_string().get(whole) == simdjson::SUCCESS) {
        if (!sys::trim(whole).empty()) c.text = whole;
        return c;
    }
    array parts;
    if (message["content"].get_array().get(parts) != simdjson::SUCCESS) return c;
    for (element part : parts) {
        object obj;
        if (part.get_object().get(obj) != simdjson::SUCCESS) continue;
        if (auto text = text_at(obj, "text"); text && !c.text && !sys::trim(*text).empty()) {
            c.text = text;
        }
        if (obj["functionResponse"].is_object()) c.responses = true;
    }
    return c;
}

bool has_items(object obj, std::string_view key) {
    array items;
    return obj[key].get_array().get(items) == simdjson::SUCCESS && items.size() > 0;
}

// The prompt a user message holds: the title when there is none yet.
void note_prompt(Session& s, const Content& c) {
    if (!s.title.empty() || !c.text) return;
    if (sys::trim(*c.text).starts_with(kSessionContext)) return;
    if (auto title = title_of_prompt(*c.text)) s.title = std::move(*title);
}

// One message as the newest of the chat.
void apply_message(Session& s, object message, std::optional<uint64_t> now_ms) {
    const std::string_view type = text_at(message, "type").value_or("");
    const Content c = content_of(message);
    if (type == "user") {
        ++s.msg_count;
        s.last_ms = time_of(message, "timestamp", now_ms);
        note_prompt(s, c);
        const bool prompt = c.text && !sys::trim(*c.text).starts_with(kSessionContext);
        s.last_kind = prompt || !c.responses ? "user" : "tool_result";
        return;
    }
    if (type == "gemini") {
        ++s.msg_count;
        s.last_ms = time_of(message, "timestamp", now_ms);
        if (auto model = text_at(message, "model"); model && !model->empty()) s.model = *model;
        object tokens;
        uint64_t input = 0;
        if (message["tokens"].get_object().get(tokens) == simdjson::SUCCESS &&
            tokens["input"].get_uint64().get(input) == simdjson::SUCCESS) {
            s.context_tokens = input;
            s.context_limit = std::max(s.context_limit, kGeminiContextLimit);
        }
        array calls;
        if (message["toolCalls"].get_array().get(calls) == simdjson::SUCCESS && calls.size() > 0) {
            // The calls are written once they are done; their results go
            // back to the model next.
            for (element call : calls) {
                object obj;
                if (call.get_object().get(obj) != simdjson::SUCCESS) continue;
                if (auto name = text_at(obj, "name"); name && !name->empty()) s.tool = *name;
            }
            s.last_kind = "tool_result";
        } else if (c.text) {
            s.last_kind = "assistant_text";
        } else {
            // A reply with no text yet: the model still thinks, or a call it
            // asked for runs (or waits for approval) and is not written yet.
            s.last_kind = has_items(message, "thoughts") ? "tool_result" : "assistant_tool";
        }
        return;
    }
    // A request cancelled or failed ends the turn; other notes say nothing
    // of it.
    if (type == "error" || (type == "info" && c.text && c.text->starts_with("Request cancelled"))) {
        s.last_ms = time_of(message, "timestamp", now_ms);
        s.last_kind = "assistant_text";
    }
}

void apply_patch(Session& s, object set, std::optional<uint64_t> now_ms) {
    array messages;
    if (set["messages"].get_array().get(messages) == simdjson::SUCCESS) {
        // The whole chat anew: the first prompt is the title, the last
        // message the newest.
        std::optional<object> last;
        for (element m : messages) {
            object obj;
            if (m.get_object().get(obj) != simdjson::SUCCESS) continue;
            if (text_at(obj, "type") == "user") note_prompt(s, content_of(obj));
            last = obj;
        }
        if (last) {
            const uint64_t count = s.msg_count;
            apply_message(s, *last, now_ms);
            s.msg_count = std::max<uint64_t>(count, messages.size());
        }
    }
    if (text_at(set, "lastUpdated")) s.last_ms = time_of(set, "lastUpdated", now_ms);
}

}  // namespace

void apply_gemini_record(Session& s, object rec, std::optional<uint64_t> now_ms) {
    object set;
    if (rec["$set"].get_object().get(set) == simdjson::SUCCESS) return apply_patch(s, set, now_ms);
    if (text_at(rec, "type")) return apply_message(s, rec, now_ms);
    // The header: the chat's own id, which its hooks name it by.
    auto id = text_at(rec, "sessionId");
    if (!id || id->empty() || id->size() > 128) return;
    s.session_id = *id;
    if (auto kind = text_at(rec, "kind"); kind && *kind != "main") s.is_subagent = true;
    if (s.last_ms == 0) s.last_ms = time_of(rec, "startTime", now_ms);
}

}  // namespace tinkerholt

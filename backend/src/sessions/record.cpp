#include "sessions/record.h"

#include <simdjson.h>

#include <cstring>
#include <vector>

#include "sessions/agent_records.h"
#include "sessions/context_window.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// The longest option a question's button shows.
constexpr size_t kOptionBytes = 200;

simdjson::dom::parser& thread_parser() {
    // One parser per thread: its buffers are reused across lines, and the
    // store lock only serialises lines of one store, not all parsing.
    thread_local simdjson::dom::parser parser;
    return parser;
}

// A signed decimal integer over exactly these bytes: optional sign, then
// one or more ASCII digits.
std::optional<int64_t> parse_field(std::string_view text, size_t from, size_t to) {
    std::string_view f = text.substr(from, to - from + 1);
    bool negative = false;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
        negative = f[0] == '-';
        f.remove_prefix(1);
    }
    if (f.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void apply_parsed(Session& s, simdjson::dom::object rec, std::optional<uint64_t> now_ms);

bool flag(simdjson::dom::object obj, std::string_view key) {
    bool value = false;
    return obj[key].get_bool().get(value) == simdjson::SUCCESS && value;
}

// A token count as the service writes it; 0 for anything else.
uint64_t count_at(simdjson::dom::object obj, std::string_view key) {
    uint64_t value = 0;
    if (obj[key].get_uint64().get(value) == simdjson::SUCCESS) return value;
    return 0;
}

// The text of a prompt: a string content, or the first text item of a
// content array (a prompt with a picture pasted in).
std::optional<std::string_view> prompt_text(simdjson::dom::object message) {
    std::string_view text;
    if (message["content"].get_string().get(text) == simdjson::SUCCESS) return text;
    simdjson::dom::array items;
    if (message["content"].get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
    for (simdjson::dom::element item : items) {
        simdjson::dom::object obj;
        if (item.get_object().get(obj) != simdjson::SUCCESS) continue;
        if (text_at(obj, "type") != "text") continue;
        if (auto t = text_at(obj, "text"); t && !sys::trim(*t).empty()) return t;
    }
    return std::nullopt;
}

// The text between <tag> and </tag>; nothing when either is missing.
std::optional<std::string_view> between_tags(std::string_view text, std::string_view open,
                                             std::string_view close) {
    const size_t start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t from = start + open.size();
    const size_t end = text.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(from, end - from);
}

// The parse checks UTF-8 and rejects anything after the value, so a line
// with trailing garbage or invalid bytes is ignored as a whole.
void apply_json(Session& s, const char* data, size_t size, bool padded,
                std::optional<uint64_t> now_ms) {
    simdjson::dom::object rec;
    if (thread_parser().parse(data, size, !padded).get(rec) != simdjson::SUCCESS) return;
    if (s.agent == kAgentCodex) return apply_codex_record(s, rec, now_ms);
    if (s.agent == kAgentGemini) return apply_gemini_record(s, rec, now_ms);
    apply_parsed(s, rec, now_ms);
}

}  // namespace

static_assert(PaddedText::kPadding >= simdjson::SIMDJSON_PADDING);

PaddedText::PaddedText(size_t capacity) { reserve(capacity); }

void PaddedText::reserve(size_t capacity) {
    if (capacity <= m_capacity && m_buf) return;
    // Zeroed padding keeps tools that track uninitialised reads quiet.
    auto grown = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
    if (m_size > 0) std::memcpy(grown.get(), m_buf.get(), m_size);
    std::memset(grown.get() + capacity, 0, kPadding);
    m_buf = std::move(grown);
    m_capacity = capacity;
}

std::optional<int64_t> parse_iso_ms(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    auto year = parse_field(text, 0, 3);
    auto month = parse_field(text, 5, 6);
    auto day = parse_field(text, 8, 9);
    auto hour = parse_field(text, 11, 12);
    auto minute = parse_field(text, 14, 15);
    auto second = parse_field(text, 17, 18);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    int64_t millis = 0;
    if (text.size() >= 23 && text[19] == '.') millis = parse_field(text, 20, 22).value_or(0);

    // Days from civil, proleptic Gregorian.
    int64_t y = *month < 3 ? *year - 1 : *year;
    int64_t m = *month < 3 ? *month + 9 : *month - 3;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - 400 * era;
    int64_t doy = (153 * m + 2) / 5 + *day - 1;
    int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    int64_t days = 146097 * era + doe - 719468;
    return ((days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000 + millis);
}

std::string_view project_name_of(std::string_view cwd) {
    std::string_view rest = cwd;
    while (!rest.empty()) {
        size_t slash = rest.rfind('/');
        std::string_view comp = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") break;
        return comp;
    }
    return cwd;
}

bool is_complete_json(std::string_view line) {
    simdjson::dom::element doc;
    return thread_parser().parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS;
}

void apply_line(Session& session, std::string_view line, uint64_t now_ms) {
    apply_json(session, line.data(), line.size(), false, now_ms);
}

void apply_line(Session& session, const PaddedText& text, std::string_view line,
                std::optional<uint64_t> now_ms) {
    // A line from elsewhere is still parsed, only not in place.
    const auto begin = reinterpret_cast<uintptr_t>(text.view().data());
    const auto at = reinterpret_cast<uintptr_t>(line.data());
    const bool inside = text.size() > 0 && at >= begin && at - begin <= text.size() &&
                        line.size() <= text.size() - (at - begin);
    apply_json(session, line.data(), line.size(), inside, now_ms);
}

std::optional<std::string> title_of_prompt(std::string_view text) {
    const std::string_view trimmed = sys::trim(text);
    if (trimmed.empty()) return std::nullopt;
    // A slash command is written as tags around its name and arguments.
    if (auto name = between_tags(trimmed, "<command-name>", "</command-name>")) {
        std::string title(sys::trim(*name));
        if (title.empty()) return std::nullopt;
        if (title.front() != '/') title.insert(0, 1, '/');
        if (auto args = between_tags(trimmed, "<command-args>", "</command-args>")) {
            if (std::string_view a = sys::trim(*args); !a.empty()) {
                title += ' ';
                title += a;
            }
        }
        return std::string(sys::utf8_prefix(title, kTitleChars));
    }
    // What Claude Code itself puts in the user's place: a command's output,
    // its notes to the model, an interruption.
    for (std::string_view generated : {"<local-command-stdout>", "<local-command-caveat>",
                                       "<system-reminder>", "Caveat:", "[Request interrupted"}) {
        if (trimmed.starts_with(generated)) return std::nullopt;
    }
    return std::string(sys::utf8_prefix(trimmed, kTitleChars));
}

namespace {

// How full the context is, from the usage of the latest request. Lines of a
// side conversation written into a main transcript, failed requests and
// messages Claude Code made up itself say nothing about this context.
void note_context(Session& s, simdjson::dom::object rec, simdjson::dom::object message,
                  bool sidechain, std::optional<std::string_view> model) {
    if (sidechain && s.parent.empty()) return;
    if (model == "<synthetic>" || flag(rec, "isApiErrorMessage")) return;
    simdjson::dom::object usage;
    if (message["usage"].get_object().get(usage) != simdjson::SUCCESS) return;
    // Streamed lines of one message repeat its usage: the latest one is
    // taken, never a sum across lines.
    uint64_t tokens = 0;
    for (std::string_view key :
         {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
        const uint64_t n = count_at(usage, key);
        tokens = n > UINT64_MAX - tokens ? UINT64_MAX : tokens + n;
    }
    s.context_tokens = tokens;
    // The model's own window, or a larger one once more than the default
    // was held; it stays larger after a compaction.
    if (model) s.context_limit = std::max(s.context_limit, context_window_of(*model));
    if (tokens > kDefaultContextLimit) s.context_limit = kLargeContextLimit;
}

// The non-blank texts under `key` of an array's objects, trimmed.
std::vector<std::string_view> texts_of(simdjson::dom::array items, std::string_view key) {
    std::vector<std::string_view> texts;
    for (simdjson::dom::element item : items) {
        simdjson::dom::object obj;
        if (item.get_object().get(obj) != simdjson::SUCCESS) continue;
        auto text = text_at(obj, key);
        if (text && !sys::trim(*text).empty()) texts.push_back(sys::trim(*text));
    }
    return texts;
}

// What an AskUserQuestion call asks, in one line: each question with its
// options, "Which colour? (Red / Blue)"; empty when its input holds none.
std::string question_text(simdjson::dom::object tool_use) {
    simdjson::dom::array questions;
    if (tool_use["input"]["questions"].get_array().get(questions) != simdjson::SUCCESS) return {};
    std::string text;
    for (simdjson::dom::element q : questions) {
        simdjson::dom::object obj;
        if (q.get_object().get(obj) != simdjson::SUCCESS) continue;
        auto asked = text_at(obj, "question");
        if (!asked || sys::trim(*asked).empty()) continue;
        if (!text.empty()) text += " · ";
        text += sys::trim(*asked);
        simdjson::dom::array options;
        if (obj["options"].get_array().get(options) != simdjson::SUCCESS) continue;
        std::string_view sep = " (";
        for (std::string_view label : texts_of(options, "label")) {
            text += sep;
            text += label;
            sep = " / ";
        }
        if (sep != " (") text += ')';
        if (text.size() > 4 * kQuestionChars) break;
    }
    // One line: the card shows it as such.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return std::string(sys::utf8_prefix(text, kQuestionChars));
}

// The options of an AskUserQuestion call that one press of a number key
// answers: a single question with a single choice and at most kMaxOptions
// options, each a short line. Empty otherwise: that question is answered in
// the terminal.
std::vector<std::string> question_options(simdjson::dom::object tool_use) {
    simdjson::dom::array questions;
    if (tool_use["input"]["questions"].get_array().get(questions) != simdjson::SUCCESS ||
        questions.size() != 1) {
        return {};
    }
    simdjson::dom::object q;
    simdjson::dom::array options;
    bool many = false;
    if (questions.at(0).get_object().get(q) != simdjson::SUCCESS ||
        q["options"].get_array().get(options) != simdjson::SUCCESS ||
        (q["multiSelect"].get_bool().get(many) == simdjson::SUCCESS && many)) {
        return {};
    }
    std::vector<std::string> labels;
    for (simdjson::dom::element item : options) {
        simdjson::dom::object obj;
        std::optional<std::string_view> label;
        if (item.get_object().get(obj) == simdjson::SUCCESS) label = text_at(obj, "label");
        // A numbered list with a gap would press the wrong number.
        if (!label || sys::trim(*label).empty() || label->size() > kOptionBytes) return {};
        std::string text(sys::trim(*label));
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        }
        labels.push_back(std::move(text));
    }
    if (labels.size() < 2 || labels.size() > kMaxOptions) return {};
    return labels;
}

void apply_parsed(Session& s, simdjson::dom::object rec, std::optional<uint64_t> now_ms) {
    auto type = text_at(rec, "type");
    if (!type) return;

    if (*type == "system") {
        // The context was summarised: it starts again nearly empty, and the
        // next request tells how full.
        if (text_at(rec, "subtype") == "compact_boundary") s.context_tokens = 0;
        return;
    }

    if (*type == "ai-title") {
        auto title = text_at(rec, "aiTitle");
        if (title && !title->empty()) s.title = sys::utf8_prefix(*title, kTitleChars);
        return;
    }
    // The name the user gave the session (/rename): Claude Code writes it
    // again after every turn, so it stays the title.
    if (*type == "custom-title" || *type == "agent-name") {
        auto title = text_at(rec, *type == "custom-title" ? "customTitle" : "agentName");
        if (title && !sys::trim(*title).empty()) {
            s.title = sys::utf8_prefix(sys::trim(*title), kTitleChars);
        }
        return;
    }
    // What the session has cost so far, as Claude Code counts it (written
    // when it leaves, and again when it resumes).
    if (*type == "cost-state") {
        double usd = 0;
        if (rec["totalCostUSD"].get_double().get(usd) == simdjson::SUCCESS && plausible_cost(usd))
            s.cost_usd = usd;
        return;
    }
    const bool is_user = *type == "user";
    if (!is_user && *type != "assistant") return;
    // Claude Code's own notes in the user's place (a command's caveat, a
    // reminder of the new name) start no turn and say nothing of one.
    if (is_user && flag(rec, "isMeta")) return;

    ++s.msg_count;
    if (auto cwd = text_at(rec, "cwd"); cwd && !cwd->empty()) {
        s.cwd = *cwd;
        s.project = project_name_of(*cwd);
    }
    // Outside a git repository Claude Code names the branch "HEAD".
    if (auto branch = text_at(rec, "gitBranch"); branch && !branch->empty()) {
        if (*branch == "HEAD") {
            s.branch.clear();
        } else {
            s.branch = *branch;
        }
    }
    if (auto sid = text_at(rec, "sessionId"); sid && !sid->empty() && s.session_id.empty()) {
        s.session_id = *sid;
    }
    const bool sidechain = flag(rec, "isSidechain");
    if (sidechain) s.is_subagent = true;

    std::optional<int64_t> ts;
    if (auto text = text_at(rec, "timestamp")) ts = parse_iso_ms(*text);
    // Times before 1970 cannot be stored unsigned; they count as "never".
    if (ts) {
        s.last_ms = static_cast<uint64_t>(std::max<int64_t>(*ts, 0));
    } else {
        s.last_ms = now_ms ? *now_ms : sys::now_ms();
    }

    bool saw_text = false, saw_result = false, saw_tool = false;
    // An open question goes with the record that asks it.
    s.request.clear();
    s.options.clear();
    simdjson::dom::object message;
    const bool has_message = rec["message"].get_object().get(message) == simdjson::SUCCESS;
    if (has_message) {
        const auto model = text_at(message, "model");
        // "<synthetic>" marks a message Claude Code wrote itself (an API
        // error, an interruption): no model answered it.
        if (model && *model != "<synthetic>") s.model = *model;
        simdjson::dom::array items;
        if (message["content"].get_array().get(items) == simdjson::SUCCESS) {
            for (simdjson::dom::element item : items) {
                simdjson::dom::object obj;
                if (item.get_object().get(obj) != simdjson::SUCCESS) continue;
                auto kind = text_at(obj, "type");
                if (!kind) continue;
                if (*kind == "text") {
                    auto text = text_at(obj, "text");
                    if (text && !sys::trim(*text).empty()) saw_text = true;
                } else if (*kind == "tool_result") {
                    saw_result = true;
                } else if (*kind == "tool_use") {
                    saw_tool = true;
                    if (auto name = text_at(obj, "name")) s.tool = *name;
                    if (s.tool == "AskUserQuestion") {
                        s.request = question_text(obj);
                        s.options = question_options(obj);
                    }
                }
            }
        }
        if (is_user && s.title.empty() && !saw_result && !flag(rec, "isCompactSummary")) {
            if (auto prompt = prompt_text(message)) {
                if (auto title = title_of_prompt(*prompt)) s.title = std::move(*title);
            }
        }
        if (!is_user) note_context(s, rec, message, sidechain, model);
    }

    // Claude Code writes each block of a message as a record of its own once
    // the message is complete: text before a tool call ends nothing.
    const bool more_follows = has_message && text_at(message, "stop_reason") == "tool_use";
    if (is_user) {
        s.last_kind = saw_result ? "tool_result" : "user";
    } else if (saw_tool) {
        s.last_kind = "assistant_tool";
    } else if (saw_text && !more_follows) {
        s.last_kind = "assistant_text";
    }
}

}  // namespace

}  // namespace tinkerholt

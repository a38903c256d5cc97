#include "sessions/session.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "sys/text.h"

namespace tinkerholt {

std::string_view state_name(State state) {
    switch (state) {
        case State::Waiting:
            return "waiting";
        case State::Working:
            return "working";
        case State::Thinking:
            return "thinking";
        case State::Idle:
            return "idle";
        case State::Dormant:
            return "dormant";
        case State::None:
            break;
    }
    return "";
}

std::optional<State> state_named(std::string_view name) {
    for (State s : {State::None, State::Waiting, State::Working, State::Thinking, State::Idle,
                    State::Dormant}) {
        if (state_name(s) == name) return s;
    }
    return std::nullopt;
}

size_t max_text_chars(std::string_view name) {
    if (name == "title") return kTitleChars;
    if (name == "request") return kQuestionChars;
    if (name == "cwd") return 4096;
    return 255;
}

namespace {

const std::string& json_value(const std::string& text) { return text; }
std::string_view json_value(State state) { return state_name(state); }
uint64_t json_value(uint64_t n) { return n; }
bool json_value(bool b) { return b; }
const std::vector<std::string>& json_value(const std::vector<std::string>& texts) { return texts; }
double json_value(double d) { return d; }

}  // namespace

nlohmann::ordered_json to_json(const Session& s) {
    nlohmann::ordered_json j;
    for_each_field(s, [&](std::string_view key, const auto& value, FromFeed) {
        j[std::string(key)] = json_value(value);
    });
    return j;
}

namespace {

// One JSON string exactly as the JSON library writes it (characters past
// ASCII as they are, control characters escaped, invalid UTF-8 replaced),
// without building a JSON value first: the fleet is written every second.
void append_json_string(std::string& out, std::string_view text) {
    if (!sys::is_valid_utf8(text)) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    size_t plain = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

void append_number(std::string& out, uint64_t n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

void append_value(std::string& out, const std::string& text) { append_json_string(out, text); }
void append_value(std::string& out, State state) { append_json_string(out, state_name(state)); }
void append_value(std::string& out, uint64_t n) { append_number(out, n); }
void append_value(std::string& out, bool b) { out += b ? "true" : "false"; }
void append_value(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, texts[i]);
    }
    out += ']';
}

// Written exactly as the JSON library writes a number (shortest form that
// reads back the same, "0.0" for zero); a value that is not finite is null.
void append_value(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, d));
}

}  // namespace

std::string sessions_json(const std::vector<Session>& sessions) {
    std::vector<const Session*> all;
    all.reserve(sessions.size());
    for (const Session& s : sessions) all.push_back(&s);
    return sessions_json_of(all);
}

std::string sessions_json_of(const std::vector<const Session*>& sessions) {
    std::string out = "[";
    out.reserve(sessions.size() * 384 + 2);
    for (const Session* one : sessions) {
        const Session& s = *one;
        if (out.size() > 1) out += ',';
        // Every key goes with the comma before it; the object's first one
        // opens it instead.
        const size_t open = out.size();
#define TINKERHOLT_SESSION_WRITE(type, name, init, feed) \
    out += ",\"" #name "\":";                            \
    append_value(out, s.name);
        TINKERHOLT_SESSION_FIELDS(TINKERHOLT_SESSION_WRITE)
#undef TINKERHOLT_SESSION_WRITE
        out[open] = '{';
        out += '}';
    }
    out += ']';
    return out;
}

Session new_session_for(const std::filesystem::path& path, std::string_view agent) {
    Session s;
    s.agent = agent;
    if (agent != kAgentClaude) {
        // Neither Codex nor Gemini CLI keeps subagents in folders of their own.
        const std::string stem = path.stem().native();
        if (!path.has_filename() || !sys::is_valid_utf8(stem)) return s;
        // Codex names the session in its rollout's name; Gemini CLI only in
        // the file (apply_line sets it).
        const std::string_view id = agent == kAgentCodex ? codex_rollout_id(stem) : "";
        s.session_id = id.empty() ? stem : std::string(id);
        return s;
    }
    // Subagent transcripts live in <parent-session-id>/subagents/, so the
    // grandparent folder names the conversation that spawned them.
    if (sys::lossy_utf8(path.native()).find("/subagents/") != std::string::npos) {
        const auto grandparent = path.parent_path().parent_path();
        const std::string name = grandparent.filename().native();
        if (grandparent.has_relative_path() && !name.empty() && sys::is_valid_utf8(name)) {
            s.is_subagent = true;
            s.parent = name;
        }
    }
    const std::string stem = path.stem().native();
    if (path.has_filename() && sys::is_valid_utf8(stem)) s.session_id = stem;
    return s;
}

bool is_compaction_transcript(const std::filesystem::path& path) {
    constexpr std::string_view kFolder = "/subagents/";
    constexpr std::string_view kPrefix = "agent-acompact-";
    const std::string_view p = path.native();
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view name = p.substr(slash + 1);
    return name.starts_with(kPrefix) && name.ends_with(".jsonl") &&
           p.substr(0, slash + 1).ends_with(kFolder);
}

}  // namespace tinkerholt

namespace tinkerholt {

std::optional<uint64_t> Store::offset(const Path& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return std::nullopt;
    return it->second.offset;
}

void Store::restart(const Path& path) {
    std::lock_guard lock(m_mutex);
    m_files.erase(path);
}

std::optional<FileIdentity> Store::identity(const Path& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return std::nullopt;
    return it->second.identity;
}

void Store::set_identity(const Path& path, const FileIdentity& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(path);
    if (it != m_files.end()) it->second.identity = id;
}

std::optional<Session> Store::session(const Path& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return std::nullopt;
    return it->second.session;
}

size_t Store::size() const {
    std::lock_guard lock(m_mutex);
    return m_files.size();
}

void Store::put(const Path& path, Session session, uint64_t offset) {
    std::lock_guard lock(m_mutex);
    m_files.insert_or_assign(path, File{std::move(session), offset, std::nullopt});
}

bool Store::begin_ingest(const Path& path) {
    std::lock_guard lock(m_mutex);
    auto [it, first] = m_ingesting.try_emplace(path, false);
    if (!first) it->second = true;
    return first;
}

bool Store::end_ingest(const Path& path) {
    // Leaving in the same lock section as the last look, so a note left
    // after it finds no thread at work and starts its own read.
    std::lock_guard lock(m_mutex);
    auto it = m_ingesting.find(path);
    if (it == m_ingesting.end()) return true;
    if (!it->second) {
        m_ingesting.erase(it);
        return true;
    }
    it->second = false;
    return false;
}

void Store::abandon_ingest(const Path& path) {
    std::lock_guard lock(m_mutex);
    m_ingesting.erase(path);
}

}  // namespace tinkerholt

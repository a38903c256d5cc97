#include "sessions/session.h"

#include <charconv>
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

nlohmann::ordered_json to_json(const Session& s) {
    nlohmann::ordered_json j;
    j["session_id"] = s.session_id;
    j["project"] = s.project;
    j["title"] = s.title;
    j["cwd"] = s.cwd;
    j["branch"] = s.branch;
    j["model"] = s.model;
    j["tool"] = s.tool;
    j["state"] = state_name(s.state);
    j["is_subagent"] = s.is_subagent;
    j["parent"] = s.parent;
    j["last_ms"] = s.last_ms;
    j["msg_count"] = s.msg_count;
    j["last_kind"] = s.last_kind;
    j["waiting_for"] = s.waiting_for;
    j["request_id"] = s.request_id;
    j["request"] = s.request;
    j["context_tokens"] = s.context_tokens;
    j["context_limit"] = s.context_limit;
    j["compacting"] = s.compacting;
    j["host"] = s.host;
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
        const std::pair<const char*, const std::string*> head[] = {
            {"{\"session_id\":", &s.session_id},
            {",\"project\":", &s.project},
            {",\"title\":", &s.title},
            {",\"cwd\":", &s.cwd},
            {",\"branch\":", &s.branch},
            {",\"model\":", &s.model},
            {",\"tool\":", &s.tool},
        };
        for (const auto& [key, value] : head) {
            out += key;
            append_json_string(out, *value);
        }
        out += ",\"state\":";
        append_json_string(out, state_name(s.state));
        out += s.is_subagent ? ",\"is_subagent\":true" : ",\"is_subagent\":false";
        out += ",\"parent\":";
        append_json_string(out, s.parent);
        out += ",\"last_ms\":";
        append_number(out, s.last_ms);
        out += ",\"msg_count\":";
        append_number(out, s.msg_count);
        out += ",\"last_kind\":";
        append_json_string(out, s.last_kind);
        out += ",\"waiting_for\":";
        append_json_string(out, s.waiting_for);
        out += ",\"request_id\":";
        append_json_string(out, s.request_id);
        out += ",\"request\":";
        append_json_string(out, s.request);
        out += ",\"context_tokens\":";
        append_number(out, s.context_tokens);
        out += ",\"context_limit\":";
        append_number(out, s.context_limit);
        out += s.compacting ? ",\"compacting\":true" : ",\"compacting\":false";
        out += ",\"host\":";
        append_json_string(out, s.host);
        out += '}';
    }
    out += ']';
    return out;
}

Session new_session_for(const std::filesystem::path& path) {
    Session s;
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

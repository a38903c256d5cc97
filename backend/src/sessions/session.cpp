#include "sessions/session.h"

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
    return j;
}

std::string sessions_json(const std::vector<Session>& sessions) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : sessions) arr.push_back(to_json(s));
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

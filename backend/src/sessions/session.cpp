#include "sessions/session.h"

#include "sys/text.h"

namespace tinkerholt {

nlohmann::ordered_json to_json(const Session& s) {
    nlohmann::ordered_json j;
    j["session_id"] = s.session_id;
    j["project"] = s.project;
    j["title"] = s.title;
    j["cwd"] = s.cwd;
    j["branch"] = s.branch;
    j["model"] = s.model;
    j["tool"] = s.tool;
    j["state"] = s.state;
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

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

namespace tinkerholt {

// One agent session, one per transcript file. The field order is the order
// of the JSON form the page receives.
struct Session {
    std::string session_id;
    std::string project;
    std::string title;
    std::string cwd;
    std::string branch;
    std::string model;
    std::string tool;
    std::string state;  // empty inside the Store; set only in published copies
    bool is_subagent = false;
    std::string parent;
    uint64_t last_ms = 0;
    uint64_t msg_count = 0;
    std::string last_kind;
    // Published copies only: why a waiting session waits ("approval",
    // "question", "plan", "input"), "" when unknown or not waiting.
    std::string waiting_for;

    bool operator==(const Session&) const = default;
};

// The fourteen keys, in order.
nlohmann::ordered_json to_json(const Session& s);

// A JSON array of sessions, in the given order, invalid UTF-8 replaced.
std::string sessions_json(const std::vector<Session>& sessions);

struct PathHash {
    size_t operator()(const std::filesystem::path& p) const noexcept {
        return std::filesystem::hash_value(p);
    }
};

// The shared session state. Every access to `sessions` or `offsets` holds
// `mutex`; it is held only for in-memory work, never while a file is read or
// a process runs.
struct Store {
    std::mutex mutex;
    std::unordered_map<std::filesystem::path, Session, PathHash> sessions;
    std::unordered_map<std::filesystem::path, uint64_t, PathHash> offsets;
    // Files being ingested right now, each with a flag asking the thread that
    // ingests it to look again: ingests of one file never overlap.
    std::unordered_map<std::filesystem::path, bool, PathHash> ingesting;
};

using StoreHandle = std::shared_ptr<Store>;

// The fresh record for a transcript path (reads nothing from disk).
Session new_session_for(const std::filesystem::path& path);

}  // namespace tinkerholt

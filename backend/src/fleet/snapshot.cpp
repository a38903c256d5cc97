#include "fleet/snapshot.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sessions/ingest.h"
#include "sessions/record.h"
#include "sessions/seed.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr uint64_t kEndedGraceMs = 31'000;
constexpr uint64_t kReplyWindowMs = 61'000;
constexpr uint64_t kSubagentExpiryMs = 121'000;
constexpr uint64_t kToolWindowMs = 181'000;
constexpr uint64_t kUnseenExpiryMs = 1'801'000;
constexpr size_t kProjectFallbackChars = 8;

const std::string& key_of(const Session& s) { return s.is_subagent ? s.parent : s.session_id; }

const char* main_state(const Session& s, bool live, bool ever, uint64_t age) {
    if (!live && ever) return age < kEndedGraceMs ? "idle" : "dormant";
    if (s.last_kind == "assistant_tool" &&
        (s.tool == "ExitPlanMode" || s.tool == "AskUserQuestion"))
        return "waiting";
    if (!live && age >= kUnseenExpiryMs) return "dormant";
    if (s.last_kind == "user" || s.last_kind == "tool_result")
        return age < kReplyWindowMs ? "thinking" : "waiting";
    if (s.last_kind == "assistant_text") return "waiting";
    if (s.last_kind == "assistant_tool") return age < kToolWindowMs ? "working" : "waiting";
    return "idle";
}

const char* subagent_state(const Session& s, bool live, bool ever, uint64_t age) {
    if (!live && ever) return "dormant";
    if (age >= kSubagentExpiryMs) return "dormant";
    if (s.last_kind == "assistant_tool") return "working";
    return "thinking";
}

}  // namespace

int state_rank(std::string_view state) {
    if (state == "waiting") return 0;
    if (state == "working") return 1;
    if (state == "thinking") return 2;
    if (state == "idle") return 3;
    return 4;
}

void sort_fleet(std::vector<Session>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
        int ra = state_rank(a.state), rb = state_rank(b.state);
        if (ra != rb) return ra < rb;
        return a.last_ms > b.last_ms;
    });
}

std::vector<Session> snapshot(const StoreHandle& store) {
    const uint64_t now = sys::now_ms();
    LiveClaude live = live_claude();
    return snapshot(store, live, now, projects_root());
}

std::vector<Session> snapshot(const StoreHandle& store, const LiveClaude& live, uint64_t now,
                              const std::optional<std::filesystem::path>& root) {
    if (root && !live.cwd_counts.empty()) reseed_live_dirs(store, live, root);

    ever_live_add(live.session_ids);
    const std::unordered_set<std::string> ever = ever_live_copy();

    // Project folder name -> the one live working folder it stands for, or
    // nullptr when two different live folders share the name.
    std::unordered_map<std::string, const std::string*> folder_map;
    for (const auto& [cwd, count] : live.cwd_counts) {
        auto [it, inserted] = folder_map.try_emplace(project_dir_name(cwd), &cwd);
        if (!inserted && it->second != nullptr && *it->second != cwd) it->second = nullptr;
    }

    std::vector<Session> list;
    // Only a main session without a working folder is matched by the name
    // of its folder; taking a path apart is the costly part of the copy, so
    // the others get no name.
    std::vector<std::pair<size_t, std::string>> folder_names;
    {
        std::lock_guard lock(store->mutex);
        list.reserve(store->sessions.size());
        for (const auto& [path, session] : store->sessions) {
            if (!folder_map.empty() && !session.is_subagent && session.cwd.empty()) {
                std::string name = path.parent_path().filename().native();
                if (sys::is_valid_utf8(name))
                    folder_names.emplace_back(list.size(), std::move(name));
            }
            list.push_back(session);
        }
    }

    for (const auto& [i, name] : folder_names) {
        auto it = folder_map.find(name);
        if (it == folder_map.end() || it->second == nullptr) continue;
        Session& s = list[i];
        s.cwd = *it->second;
        if (s.project.empty()) s.project = project_name_of(s.cwd);
    }

    std::vector<char> live_mark(list.size(), 0);
    std::unordered_map<std::string_view, uint32_t> id_matches;
    if (!list.empty() && !live.session_ids.empty()) {
        for (size_t i = 0; i < list.size(); ++i) {
            const Session& s = list[i];
            if (s.is_subagent || !live.session_ids.contains(s.session_id)) continue;
            live_mark[i] = 1;
            if (!s.cwd.empty()) ++id_matches[s.cwd];
        }
    }

    std::unordered_map<std::string_view, std::vector<size_t>> candidates;
    if (!live.cwd_counts.empty()) {
        for (size_t i = 0; i < list.size(); ++i) {
            const Session& s = list[i];
            if (s.is_subagent || live_mark[i] || s.cwd.empty()) continue;
            if (live.cwd_counts.contains(s.cwd)) candidates[s.cwd].push_back(i);
        }
    }
    for (auto& [cwd, positions] : candidates) {
        const uint32_t running = live.cwd_counts.at(std::string(cwd));
        auto m = id_matches.find(cwd);
        const uint32_t matched = m == id_matches.end() ? 0 : m->second;
        if (running <= matched) continue;
        std::stable_sort(positions.begin(), positions.end(),
                         [&](size_t a, size_t b) { return list[a].last_ms > list[b].last_ms; });
        const size_t take = std::min<size_t>(running - matched, positions.size());
        for (size_t k = 0; k < take; ++k) live_mark[positions[k]] = 1;
    }

    std::unordered_set<std::string> live_keys;
    for (size_t i = 0; i < list.size(); ++i) {
        Session& s = list[i];
        const uint64_t age = s.last_ms > now ? 0 : now - s.last_ms;
        const std::string& key = key_of(s);
        bool is_live;
        if (s.is_subagent) {
            is_live = live.session_ids.contains(key) ||
                      (!s.cwd.empty() && live.cwd_counts.contains(s.cwd));
        } else {
            is_live = live_mark[i] != 0;
        }
        const bool was_ever = is_live || ever.contains(key);
        s.state = s.is_subagent ? subagent_state(s, is_live, was_ever, age)
                                : main_state(s, is_live, was_ever, age);
        if (is_live) live_keys.insert(key);
    }

    for (Session& s : list) {
        if (s.project.empty()) s.project = sys::utf8_prefix(s.session_id, kProjectFallbackChars);
    }

    if (!live_keys.empty()) ever_live_add(live_keys);
    return list;
}

}  // namespace tinkerholt

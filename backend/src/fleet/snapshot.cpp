#include "fleet/snapshot.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sessions/ingest.h"
#include "sessions/record.h"
#include "sessions/seed.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr uint64_t kEndedGraceMs = 31'000;
constexpr uint64_t kReplyWindowMs = 61'000;
constexpr uint64_t kSubagentExpiryMs = 121'000;
// A subagent whose last word is its answer has finished: it leaves once that
// answer is this old (Claude Code that writes a block as it streams may
// still follow text with a tool call in the same message).
constexpr uint64_t kSubagentDoneMs = 6'000;
constexpr uint64_t kToolWindowMs = 181'000;
constexpr uint64_t kUnseenExpiryMs = 1'801'000;
constexpr size_t kProjectFallbackChars = 8;
// A compaction transcript written to this recently is a compaction going on.
constexpr uint64_t kCompactingWindowMs = 30'000;

const std::string& key_of(const Session& s) { return s.is_subagent ? s.parent : s.session_id; }

// A record stamped in the future counts as brand new.
uint64_t age_of(const Session& s, uint64_t now) { return s.last_ms > now ? 0 : now - s.last_ms; }

// A fixed-size open-addressing table from text to a value, for the handful
// of live ids and folders every session is looked up in. Sized up front for
// at most half full, it never grows; the keys must outlive it.
template <class V>
class FastMap {
public:
    explicit FastMap(size_t expected) {
        size_t capacity = 8;
        while (capacity < expected * 2) capacity <<= 1;
        slots_.resize(capacity);
        mask_ = capacity - 1;
    }

    size_t size() const { return size_; }

    V& operator[](std::string_view key) {
        size_t i = hash(key) & mask_;
        while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask_;
        if (!slots_[i].used) {
            slots_[i].used = true;
            slots_[i].key = key;
            ++size_;
        }
        return slots_[i].value;
    }

    const V* find(std::string_view key) const {
        if (size_ == 0) return nullptr;
        for (size_t i = hash(key) & mask_; slots_[i].used; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
        }
        return nullptr;
    }

    V value_or(std::string_view key, V fallback) const {
        const V* v = find(key);
        return v ? *v : fallback;
    }

private:
    struct Slot {
        std::string_view key;
        V value{};
        bool used = false;
    };

    // Eight bytes at a time: ids and folders are tens of bytes long, and
    // every session in the store is hashed on every snapshot.
    static uint64_t hash(std::string_view key) {
        constexpr uint64_t kMul = 0xff51afd7ed558ccdULL;
        uint64_t h = 0x9e3779b97f4a7c15ULL * (key.size() + 1);
        size_t i = 0;
        for (; i + 8 <= key.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, key.data() + i, 8);
            h = (h ^ w) * kMul;
            h ^= h >> 32;
        }
        if (i < key.size()) {
            uint64_t w = 0;
            std::memcpy(&w, key.data() + i, key.size() - i);
            h = (h ^ w) * kMul;
            h ^= h >> 32;
        }
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 29);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

State main_state(const Session& s, bool live, bool ever, uint64_t age) {
    if (!live && ever) return age < kEndedGraceMs ? State::Idle : State::Dormant;
    if (s.last_kind == "assistant_tool" &&
        (s.tool == "ExitPlanMode" || s.tool == "AskUserQuestion"))
        return State::Waiting;
    if (!live && age >= kUnseenExpiryMs) return State::Dormant;
    if (s.last_kind == "user" || s.last_kind == "tool_result")
        return age < kReplyWindowMs ? State::Thinking : State::Waiting;
    if (s.last_kind == "assistant_text") return State::Waiting;
    if (s.last_kind == "assistant_tool")
        return age < kToolWindowMs ? State::Working : State::Waiting;
    return State::Idle;
}

// Codex and Gemini CLI write when a turn or a call begins and ends: while
// their agent runs, a turn under way is thinking and a call under way is
// working however long it takes. Once it has ended, or was never seen, the
// time rules of Claude Code's sessions apply.
State agent_state(const Session& s, bool live, bool ever, uint64_t age) {
    if (s.agent == kAgentClaude || !live) return main_state(s, live, ever, age);
    if (s.last_kind == "assistant_tool") return State::Working;
    if (s.last_kind == "user" || s.last_kind == "tool_result") return State::Thinking;
    if (s.last_kind == "assistant_text") return State::Waiting;
    return State::Idle;
}

State subagent_state(const Session& s, bool live, bool ever, uint64_t age) {
    if (!live && ever) return State::Dormant;
    if (age >= kSubagentExpiryMs) return State::Dormant;
    if (s.last_kind == "assistant_text" && age >= kSubagentDoneMs) return State::Dormant;
    if (s.last_kind == "assistant_tool") return State::Working;
    return State::Thinking;
}

}  // namespace

int state_rank(State state) {
    switch (state) {
        case State::Waiting:
            return 0;
        case State::Working:
            return 1;
        case State::Thinking:
            return 2;
        case State::Idle:
            return 3;
        default:
            return 4;
    }
}

namespace {

// Positions in fleet order. Small keys are sorted, not the sessions: a
// session is a dozen strings, and a large fleet is ordered every second.
const Session& session_at(const std::vector<Session>& sessions, size_t i) { return sessions[i]; }
const Session& session_at(const std::vector<const Session*>& sessions, size_t i) {
    return *sessions[i];
}

template <class Sessions>
std::vector<size_t> fleet_positions(const Sessions& sessions) {
    struct Key {
        int rank;
        uint64_t last_ms;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = session_at(sessions, i);
        keys.push_back({state_rank(s.state), s.last_ms, i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.last_ms != b.last_ms) return a.last_ms > b.last_ms;
        return a.index < b.index;  // ties keep their order
    });
    std::vector<size_t> positions;
    positions.reserve(keys.size());
    for (const Key& k : keys) positions.push_back(k.index);
    return positions;
}

}  // namespace

void sort_fleet(std::vector<Session>& sessions) {
    std::vector<Session> sorted;
    sorted.reserve(sessions.size());
    for (size_t i : fleet_positions(sessions)) sorted.push_back(std::move(sessions[i]));
    sessions = std::move(sorted);
}

std::vector<const Session*> fleet_order(const std::vector<Session>& sessions) {
    std::vector<const Session*> order;
    order.reserve(sessions.size());
    for (size_t i : fleet_positions(sessions)) order.push_back(&sessions[i]);
    return order;
}

std::vector<const Session*> fleet_order(const std::vector<const Session*>& sessions) {
    std::vector<const Session*> order;
    order.reserve(sessions.size());
    for (size_t i : fleet_positions(sessions)) order.push_back(sessions[i]);
    return order;
}

FleetView snapshot(const Store& store, const Scan& live, const EverLive& ever_live, uint64_t now) {
    const std::unordered_set<std::string> ever = ever_live.ids();

    // Project folder name -> the one live working folder it stands for, or
    // nullptr when two different live folders share the name.
    std::unordered_map<std::string, const std::string*> folder_map;
    for (const auto& [cwd, count] : live.cwd_counts) {
        auto [it, inserted] = folder_map.try_emplace(project_dir_name(cwd), &cwd);
        if (!inserted && it->second != nullptr && *it->second != cwd) it->second = nullptr;
    }

    FleetView view;
    std::vector<Session>& list = view.sessions;
    // Only a main session without a working folder is matched by the name
    // of its folder; taking a path apart is the costly part of the copy, so
    // the others get no name.
    std::vector<std::pair<size_t, std::string>> folder_names;
    // The newest record of each session's compaction transcripts, which are
    // not agents of their own.
    std::unordered_map<std::string, uint64_t> compactions;
    store.for_each([&](const std::filesystem::path& path, const Session& session) {
        if (!session.parent.empty() && is_compaction_transcript(path)) {
            uint64_t& newest = compactions[session.parent];
            newest = std::max(newest, session.last_ms);
            return;
        }
        if (!folder_map.empty() && !session.is_subagent && session.cwd.empty()) {
            std::string name = path.parent_path().filename().native();
            if (sys::is_valid_utf8(name)) folder_names.emplace_back(list.size(), std::move(name));
        }
        list.push_back(session);
    });

    for (const auto& [i, name] : folder_names) {
        auto it = folder_map.find(name);
        if (it == folder_map.end() || it->second == nullptr) continue;
        Session& s = list[i];
        s.cwd = *it->second;
        if (s.project.empty()) s.project = project_name_of(s.cwd);
    }

    // Every id the states depend on, looked up once per session: a main
    // session's own id, a subagent's parent.
    constexpr uint8_t kLiveId = 1, kEverLive = 2, kPreferred = 4;
    FastMap<uint8_t> id_flags(live.session_ids.size() + ever.size() + live.preferred.size());
    for (const auto& id : live.session_ids) id_flags[id] |= kLiveId;
    for (const auto& id : ever) id_flags[id] |= kEverLive;
    for (const auto& id : live.preferred) id_flags[id] |= kPreferred;

    // The live working folders, each with the main sessions that may stand
    // for its agents.
    struct Folder {
        uint32_t running = 0;
        uint32_t matched_by_id = 0;
        std::vector<size_t> candidates;
    };
    std::vector<Folder> folders(live.cwd_counts.size());
    FastMap<uint32_t> folder_of(live.cwd_counts.size());
    for (const auto& [cwd, count] : live.cwd_counts) {
        const auto slot = static_cast<uint32_t>(folder_of.size());
        folder_of[cwd] = slot;
        folders[slot].running = count;
    }

    // One pass settles every session but the folder candidates, which stay
    // "not live" until the folders are shared out below.
    std::vector<std::string_view> live_keys;
    for (size_t i = 0; i < list.size(); ++i) {
        Session& s = list[i];
        if (s.project.empty()) s.project = sys::utf8_prefix(s.session_id, kProjectFallbackChars);
        const std::string& key = key_of(s);
        const uint8_t flags = id_flags.value_or(key, 0);
        const uint32_t* folder = s.cwd.empty() ? nullptr : folder_of.find(s.cwd);
        bool is_live;
        if (s.is_subagent) {
            is_live = (flags & kLiveId) || folder != nullptr;
        } else {
            is_live = flags & kLiveId;
            if (folder) {
                if (is_live) {
                    ++folders[*folder].matched_by_id;
                } else {
                    folders[*folder].candidates.push_back(i);
                }
            }
        }
        const bool was_ever = is_live || (flags & kEverLive);
        const uint64_t age = age_of(s, now);
        s.state = s.is_subagent ? subagent_state(s, is_live, was_ever, age)
                                : agent_state(s, is_live, was_ever, age);
        if (is_live) live_keys.push_back(key);
    }

    // The agents in a folder not matched by id are the folder's most recent
    // sessions, those an agent holds open first.
    for (auto& f : folders) {
        if (f.running <= f.matched_by_id || f.candidates.empty()) continue;
        const size_t take = std::min<size_t>(f.running - f.matched_by_id, f.candidates.size());
        auto held = [&](size_t i) {
            return !live.preferred.empty() &&
                   (id_flags.value_or(list[i].session_id, 0) & kPreferred) != 0;
        };
        auto newer = [&](size_t a, size_t b) {
            if (held(a) != held(b)) return held(a);
            return list[a].last_ms != list[b].last_ms ? list[a].last_ms > list[b].last_ms : a < b;
        };
        std::partial_sort(f.candidates.begin(), f.candidates.begin() + take, f.candidates.end(),
                          newer);
        for (size_t k = 0; k < take; ++k) {
            Session& s = list[f.candidates[k]];
            s.state = agent_state(s, true, true, age_of(s, now));
            live_keys.push_back(s.session_id);
        }
    }

    // A session is compacting while its compaction transcript is written:
    // newer than the session's own last record, and recent.
    if (!compactions.empty()) {
        for (Session& s : list) {
            if (s.is_subagent) continue;
            auto it = compactions.find(s.session_id);
            if (it == compactions.end()) continue;
            const uint64_t at = it->second;
            const uint64_t age = at > now ? 0 : now - at;
            s.compacting = at > s.last_ms && age < kCompactingWindowMs;
        }
    }

    view.live_keys.assign(live_keys.begin(), live_keys.end());
    return view;
}

}  // namespace tinkerholt

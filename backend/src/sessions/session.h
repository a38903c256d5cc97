#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/agents.h"

namespace tinkerholt {

// What a session is doing, derived afresh at every snapshot. `None` inside
// the Store; its text appears only in the JSON form.
enum class State : uint8_t { None, Waiting, Working, Thinking, Idle, Dormant };

// "waiting", "working", ...; "" for None.
std::string_view state_name(State state);

// The context window of an agent unless it is known to be larger.
inline constexpr uint64_t kDefaultContextLimit = 200'000;
inline constexpr uint64_t kLargeContextLimit = 1'000'000;
// The most a session's cost can be, in US dollars; a larger figure is not
// believed (from a transcript or another machine).
inline constexpr double kMaxCostUsd = 1e9;

// Whether `usd` can be a session's cost: finite, 0 to kMaxCostUsd.
inline bool plausible_cost(double usd) { return usd >= 0 && usd <= kMaxCostUsd; }

// Whether another machine's feed may set a field. What only this machine
// can know (which machine a session runs on) it may not: the reader passes
// those keys over. What lets the village act on the other machine (its
// prompts, its terminals) is read only by a village that answers.
enum class FromFeed : uint8_t { Ignored, Read, Answering };

// The most options a question's buttons offer: Claude Code chooses an option
// by its number key.
inline constexpr size_t kMaxOptions = 9;

// Every field of a session, one line each, in the order of the JSON form the
// page, `status --json` and other machines read:
// FIELD(type, name, initial value, FromFeed). The record itself, both JSON
// writers and the feed's reader are made from this list; a field added here
// is carried everywhere, and the page shows it.
//   state: set only in published copies; None inside the Store.
//   waiting_for: published copies only: why a waiting session waits
//     ("approval", "question", "plan", "input"), "" when unknown or not
//     waiting.
//   request_id, request: published copies only: the open permission prompt
//     that can be answered from the village (an id the app made, "" when
//     none) and what it asks, in words; for a question, what it asks.
//   context_tokens, context_limit: how full the agent's context is: the
//     input tokens of its latest request, and the window they fill.
//   compacting: published copies only: Claude Code is summarising the
//     context now.
//   host: the machine it runs on: "" for this one, else the destination as
//     the hosts file names it.
//   agent: the kind of agent: "claude", "codex" or "gemini". Another
//     machine's feed that does not send it is an older one: Claude Code.
//   always, always_scope: published copies only: the rule the open prompt's
//     "always allow" would save, in words ("npm test *"), and where
//     ("project", "user"); "" when it offers none.
//   options: a question's options, when its buttons may answer it (one
//     question, one choice); empty otherwise.
//   terminal: published copies only, while the village answers: the
//     terminal a reply can be typed into ("tmux", "screen", "kitty",
//     "wezterm"), "" when none was found.
#define TINKERHOLT_SESSION_FIELDS(FIELD)                                 \
    FIELD(std::string, session_id, {}, FromFeed::Read)                   \
    FIELD(std::string, project, {}, FromFeed::Read)                      \
    FIELD(std::string, title, {}, FromFeed::Read)                        \
    FIELD(std::string, cwd, {}, FromFeed::Read)                          \
    FIELD(std::string, branch, {}, FromFeed::Read)                       \
    FIELD(std::string, model, {}, FromFeed::Read)                        \
    FIELD(std::string, tool, {}, FromFeed::Read)                         \
    FIELD(State, state, State::None, FromFeed::Read)                     \
    FIELD(bool, is_subagent, false, FromFeed::Read)                      \
    FIELD(std::string, parent, {}, FromFeed::Read)                       \
    FIELD(uint64_t, last_ms, 0, FromFeed::Read)                          \
    FIELD(uint64_t, msg_count, 0, FromFeed::Read)                        \
    FIELD(std::string, last_kind, {}, FromFeed::Read)                    \
    FIELD(std::string, waiting_for, {}, FromFeed::Read)                  \
    FIELD(std::string, request_id, {}, FromFeed::Answering)              \
    FIELD(std::string, request, {}, FromFeed::Read)                      \
    FIELD(uint64_t, context_tokens, 0, FromFeed::Read)                   \
    FIELD(uint64_t, context_limit, kDefaultContextLimit, FromFeed::Read) \
    FIELD(bool, compacting, false, FromFeed::Read)                       \
    FIELD(std::string, host, {}, FromFeed::Ignored)                      \
    FIELD(double, cost_usd, 0.0, FromFeed::Read)                         \
    FIELD(std::string, agent, std::string(kAgentClaude), FromFeed::Read) \
    FIELD(std::string, always, {}, FromFeed::Answering)                  \
    FIELD(std::string, always_scope, {}, FromFeed::Answering)            \
    FIELD(std::vector<std::string>, options, {}, FromFeed::Read)         \
    FIELD(std::string, terminal, {}, FromFeed::Answering)

// A title is at most this many characters, as a prompt gives it.
inline constexpr size_t kTitleChars = 200;
// The longest question text a card shows.
inline constexpr size_t kQuestionChars = 300;

// The most characters text field `name` holds: a title kTitleChars, a
// request kQuestionChars, a folder path 4,096 (PATH_MAX), any other text (an id, the name of a
// file, folder, branch, model or tool) 255 (NAME_MAX). This machine's own texts come within these;
// another machine's are cut to them.
size_t max_text_chars(std::string_view name);

// One agent session, one per transcript file.
struct Session {
#define TINKERHOLT_SESSION_MEMBER(type, name, init, feed) type name = init;
    TINKERHOLT_SESSION_FIELDS(TINKERHOLT_SESSION_MEMBER)
#undef TINKERHOLT_SESSION_MEMBER

    bool operator==(const Session&) const = default;
};

// Calls fn(key, member, FromFeed) for every field of `s`, in order.
template <class S, class Fn>
void for_each_field(S& s, Fn&& fn) {
#define TINKERHOLT_SESSION_VISIT(type, name, init, feed) fn(std::string_view(#name), s.name, feed);
    TINKERHOLT_SESSION_FIELDS(TINKERHOLT_SESSION_VISIT)
#undef TINKERHOLT_SESSION_VISIT
}

// The state a published name stands for ("" is None); nothing for a name
// that is none of them.
std::optional<State> state_named(std::string_view name);

// Every key, in order.
nlohmann::ordered_json to_json(const Session& s);

// A JSON array of sessions, in the given order, invalid UTF-8 replaced.
std::string sessions_json(const std::vector<Session>& sessions);
// The same for sessions held elsewhere, in the order of `sessions`.
std::string sessions_json_of(const std::vector<const Session*>& sessions);

// The fresh record for a session file of an agent of kind `agent` (reads
// nothing from disk): its id from the file's name, a subagent's parent from
// its folder.
Session new_session_for(const std::filesystem::path& path, std::string_view agent = kAgentClaude);

// A transcript Claude Code writes while it summarises a session's context
// (<session>/subagents/agent-acompact-*.jsonl): not an agent of its own.
bool is_compaction_transcript(const std::filesystem::path& path);

// What tells a file from another one at the same path: its device and inode
// (a replacement by rename has another) and a checksum of its first bytes
// (a file truncated and written again has other ones).
struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t head_bytes = 0;  // how many first bytes the checksum covers
    uint64_t head_sum = 0;
    bool operator==(const FileIdentity&) const = default;
};

class ClearedTranscripts;

struct PathHash {
    size_t operator()(const std::filesystem::path& p) const noexcept {
        return std::filesystem::hash_value(p);
    }
};

// The shared session state: every transcript's session and read offset.
// Each operation takes the lock for in-memory work only, never while a file
// is read or a process runs, and keeps a session and its offset together:
// neither exists without the other.
class Store {
public:
    using Path = std::filesystem::path;

    // The store of one kind of agent's sessions ("claude", "codex", ...):
    // its files are read as that agent writes them.
    explicit Store(std::string agent = std::string(kAgentClaude)) : m_agent(std::move(agent)) {}
    const std::string& agent() const { return m_agent; }

    // Applies text read from `path` between byte `from` and `end`: when the
    // stored offset is still `from` (0 for a file not followed yet), runs
    // `fn` on the session (a fresh one for a new path) and stores `end`.
    // False when another reader moved the offset meanwhile.
    template <typename Fn>
    bool apply(const Path& path, uint64_t from, uint64_t end, Fn&& fn) {
        std::lock_guard lock(m_mutex);
        auto it = m_files.find(path);
        const uint64_t current = it == m_files.end() ? 0 : it->second.offset;
        if (current != from) return false;
        if (it == m_files.end())
            it = m_files.emplace(path, File{new_session_for(path, m_agent), 0, std::nullopt}).first;
        fn(it->second.session);
        it->second.offset = end;
        return true;
    }

    // Changes a followed session in place; false when the path is not followed.
    template <typename Fn>
    bool update(const Path& path, Fn&& fn) {
        std::lock_guard lock(m_mutex);
        auto it = m_files.find(path);
        if (it == m_files.end()) return false;
        fn(it->second.session);
        return true;
    }

    // Runs `fn(path, session)` on every session, under the lock.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        std::lock_guard lock(m_mutex);
        const auto end = m_files.end();
        for (auto it = m_files.begin(); it != end; ++it) {
            // The records sit in separate nodes, their texts in blocks of
            // their own: while `fn` works on this record, the texts of the
            // next one and the record after it are on their way.
            if (auto next = std::next(it); next != end) {
                prefetch_texts(next->second.session);
                if (auto after = std::next(next); after != end) prefetch_record(after->second);
            }
            fn(it->first, it->second.session);
        }
    }

    // Forgets every session for which `doomed(path, session)` holds, with
    // its offset. Returns how many went.
    template <typename Fn>
    size_t remove_if(Fn&& doomed) {
        std::lock_guard lock(m_mutex);
        return std::erase_if(m_files,
                             [&](const auto& e) { return doomed(e.first, e.second.session); });
    }

    // The stored offset; nothing for a path not followed.
    std::optional<uint64_t> offset(const Path& path) const;
    // Forgets `path`: a file that was rewritten or replaced is read again
    // from byte 0 into a fresh session.
    void restart(const Path& path);

    // Which file the stored offset belongs to (see FileIdentity).
    std::optional<FileIdentity> identity(const Path& path) const;
    void set_identity(const Path& path, const FileIdentity& id);
    std::optional<Session> session(const Path& path) const;
    bool follows(const Path& path) const { return offset(path).has_value(); }
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Sets a session and its offset as they are (tests, benchmarks).
    void put(const Path& path, Session session, uint64_t offset = 0);

    // Ingests of one file never overlap. `begin_ingest` is true when the
    // caller may read the file; otherwise it leaves a note for the thread at
    // work. `end_ingest` is false when a note came meanwhile: the caller
    // reads once more, then asks again.
    bool begin_ingest(const Path& path);
    bool end_ingest(const Path& path);
    // Drops the caller's claim without looking at notes (a read that threw).
    void abandon_ingest(const Path& path);

    // The sessions whose agents were seen running this run. The fleet
    // worker records into it at every tick; the page's commands read the
    // same set.
    EverLive& ever_live() { return m_ever_live; }
    const EverLive& ever_live() const { return m_ever_live; }

    // The transcripts the user cleared, which ingestion passes over while
    // they are unchanged; none: every transcript is read.
    void set_cleared(std::shared_ptr<ClearedTranscripts> cleared) {
        std::lock_guard lock(m_mutex);
        m_cleared = std::move(cleared);
    }
    std::shared_ptr<ClearedTranscripts> cleared() const {
        std::lock_guard lock(m_mutex);
        return m_cleared;
    }

private:
    struct File {
        Session session;
        uint64_t offset = 0;
        std::optional<FileIdentity> identity;
    };
    static void prefetch_record(const File& f) {
        const char* p = reinterpret_cast<const char*>(&f);
        for (size_t at = 0; at < sizeof(File); at += 64) __builtin_prefetch(p + at);
    }
    static void prefetch_texts(const Session& s) {
        __builtin_prefetch(s.session_id.data());
        __builtin_prefetch(s.title.data());
        __builtin_prefetch(s.title.data() + 64);
        __builtin_prefetch(s.cwd.data());
        __builtin_prefetch(s.parent.data());
    }
    std::string m_agent;
    mutable std::mutex m_mutex;
    std::unordered_map<Path, File, PathHash> m_files;
    // Files being ingested, each with a flag asking the thread that ingests
    // it to look again.
    std::unordered_map<Path, bool, PathHash> m_ingesting;
    EverLive m_ever_live;
    std::shared_ptr<ClearedTranscripts> m_cleared;
};

using StoreHandle = std::shared_ptr<Store>;

}  // namespace tinkerholt

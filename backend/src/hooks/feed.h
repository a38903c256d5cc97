#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hooks/event_log.h"
#include "hooks/fold.h"
#include "sessions/session.h"

namespace tinkerholt::hooks {

// What Claude Code's hooks have reported so far: the events read from the
// log in one state folder, folded into hook states. One app keeps one, so
// every snapshot it takes sees the same events. Safe to share between
// threads.
class HookFeed {
public:
    // Reads the log kept in `state_dir`; none: there is no log and the
    // transcripts alone decide.
    explicit HookFeed(std::optional<std::filesystem::path> state_dir);

    // Folds whatever the log gained since the last call, then applies the
    // hook states to a snapshot's sessions (apply_hook_states). The log is
    // read without holding the lock, by one caller at a time: a caller that
    // comes while another reads uses what is folded so far.
    void apply(std::vector<Session>& sessions, uint64_t now_ms);

    // HookStates::moved_on over the events folded so far.
    bool moved_on(const std::string& session_id, const std::string& agent_id, uint64_t since_ms);

private:
    std::unique_ptr<EventLogReader> m_reader;  // null without a state folder
    std::mutex m_mutex;
    HookStates m_states;
    bool m_reading = false;  // a caller is reading the log
};

}  // namespace tinkerholt::hooks

#include "hooks/feed.h"

namespace tinkerholt::hooks {

HookFeed::HookFeed(std::optional<std::filesystem::path> state_dir) {
    if (state_dir) m_reader = std::make_unique<EventLogReader>(std::move(*state_dir));
}

void HookFeed::apply(std::vector<Session>& sessions, uint64_t now_ms) {
    bool read = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_reader && !m_reading) m_reading = read = true;
    }
    std::vector<HookEvent> events;
    if (read) events = m_reader->read_new();

    std::lock_guard lock(m_mutex);
    if (read) {
        for (const auto& e : events) m_states.add(e);
        m_reading = false;
    }
    apply_hook_states(sessions, m_states, now_ms);
}

bool HookFeed::moved_on(const std::string& session_id, const std::string& agent_id,
                        uint64_t since_ms) {
    std::lock_guard lock(m_mutex);
    return m_states.moved_on(session_id, agent_id, since_ms);
}

}  // namespace tinkerholt::hooks

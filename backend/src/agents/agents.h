#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sys/process_table.h"

namespace tinkerholt {

// The agent rule, shared by the fleet and terminal focus.
//
// An agent is a process whose first command word names a file called
// exactly "claude": not an interpreter running a script, not claude-code.
bool is_agent_command(std::string_view command);

// The session an agent runs: the whole argument after a "--session-id"
// argument, when it is made of ASCII letters, digits and "-"; empty
// otherwise.
std::string_view session_id_in(std::string_view command);

// True when `command` is an agent running exactly session `id` (never a
// session whose id merely begins or ends with it). An empty id matches none.
bool runs_session(std::string_view command, std::string_view id);

// One look at the running agents.
struct Scan {
    std::unordered_set<std::string> session_ids;
    std::unordered_map<std::string, uint32_t> cwd_counts;  // working folder -> agents there
};

// Scans the agents in the given process listing. Never fails: a source that
// cannot be read shows as missing entries.
Scan scan_agents(sys::ProcessLister& lister);

// Scans with this build's default process source.
Scan scan_agents();

// The session ids found live at least once this run: a session whose agent
// has gone is shown as ended, not as one never seen. Safe to share between
// threads.
class EverLive {
public:
    template <typename Ids>
    void record(const Ids& ids) {
        if (ids.empty()) return;
        std::lock_guard lock(m_mutex);
        for (const auto& id : ids) m_ids.emplace(id);
    }
    bool contains(std::string_view id) const;
    std::unordered_set<std::string> ids() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_ids;
};

}  // namespace tinkerholt

/*
 * Finds the running agent processes and keeps a process-wide record of the session ids ever seen
 * live. live_claude picks the processes whose first command word is a file named "claude",
 * collects the ids given after "--session-id", and counts the agents per working folder.
 * ever_live_add and ever_live_copy share one set guarded by a mutex, so any thread may add to it
 * or copy it.
 */
#include "fleet/live.h"

#include <mutex>

#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr std::string_view kSessionMarker = "--session-id ";
constexpr std::string_view kObserverSuffix = "/.claude-mem/observer-sessions";

// ASCII white space: space, and tab through carriage return.
bool is_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An agent is a process whose first command word names a file called
// exactly "claude": not an interpreter running a script, not claude-code.
bool is_agent_command(std::string_view command) {
    command = sys::trim_start(command);
    // The first word ends at Unicode white space; trim() knows all of it.
    size_t end = 0;
    while (end < command.size()) {
        if (is_space_byte(command[end])) break;
        std::string_view rest = command.substr(end);
        if (sys::trim_start(rest).size() != rest.size()) break;
        ++end;
    }
    std::string_view word = command.substr(0, end);
    size_t slash = word.rfind('/');
    std::string_view last = slash == std::string_view::npos ? word : word.substr(slash + 1);
    // "/usr/bin/claude --resume" gives "claude" and counts as an agent. "node /x/claude" gives
    // "node" and does not.
    return last == "claude";
}

// Only the first "--session-id " counts. Its id is the following run of letters, digits and
// hyphens, so "--session-id ab-12 x" gives "ab-12". Without the marker the id is empty.
std::string_view session_id_in(std::string_view command) {
    size_t at = command.find(kSessionMarker);
    if (at == std::string_view::npos) return {};
    size_t start = at + kSessionMarker.size();
    size_t end = start;
    while (end < command.size()) {
        char c = command[end];
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) break;
        ++end;
    }
    return command.substr(start, end - start);
}

std::mutex g_ever_mutex;
std::unordered_set<std::string> g_ever;

}  // namespace

LiveClaude live_claude() {
    auto lister = sys::make_default_process_lister();
    return live_claude(*lister);
}

LiveClaude live_claude(sys::ProcessLister& lister) {
    LiveClaude live;
    auto processes = lister.list();
    if (!processes) return live;
    std::unordered_set<uint32_t> agent_pids;
    for (const auto& p : *processes) {
        if (!is_agent_command(p.command)) continue;
        if (p.pid) agent_pids.insert(*p.pid);
        std::string_view id = session_id_in(p.command);
        if (!id.empty()) live.session_ids.emplace(id);
    }
    // With no agents, the folder lookup is skipped.
    if (agent_pids.empty()) return live;
    auto cwds = lister.cwds(agent_pids);
    if (!cwds) return live;
    for (const auto& c : *cwds) {
        // Folders of non-agent processes, empty paths and the observer's folder are left out of
        // the counts.
        if (!agent_pids.contains(c.pid) || c.path.empty() || c.path.ends_with(kObserverSuffix)) {
            continue;
        }
        ++live.cwd_counts[c.path];
    }
    return live;
}

void ever_live_add(const std::unordered_set<std::string>& ids) {
    std::lock_guard lock(g_ever_mutex);
    g_ever.insert(ids.begin(), ids.end());
}

std::unordered_set<std::string> ever_live_copy() {
    std::lock_guard lock(g_ever_mutex);
    return g_ever;
}

}  // namespace tinkerholt

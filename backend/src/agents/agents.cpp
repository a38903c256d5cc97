#include "agents/agents.h"

#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr std::string_view kSessionFlag = "--session-id";
constexpr std::string_view kObserverSuffix = "/.claude-mem/observer-sessions";

bool is_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the word at the start of `text`: it ends at Unicode white
// space, which trim() knows all of.
size_t word_length(std::string_view text) {
    size_t end = 0;
    while (end < text.size()) {
        if (is_space_byte(text[end])) break;
        std::string_view rest = text.substr(end);
        if (sys::trim_start(rest).size() != rest.size()) break;
        ++end;
    }
    return end;
}

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_agent_command(std::string_view command) {
    command = sys::trim_start(command);
    std::string_view word = command.substr(0, word_length(command));
    size_t slash = word.rfind('/');
    std::string_view last = slash == std::string_view::npos ? word : word.substr(slash + 1);
    return last == "claude";
}

std::string_view session_id_in(std::string_view command) {
    // Word by word: the flag must be an argument of its own, and so must the
    // id after it.
    std::string_view rest = sys::trim_start(command);
    while (!rest.empty()) {
        const size_t n = word_length(rest);
        const std::string_view word = rest.substr(0, n);
        rest = sys::trim_start(rest.substr(n));
        if (word != kSessionFlag) continue;
        const std::string_view id = rest.substr(0, word_length(rest));
        for (char c : id) {
            if (!is_id_byte(c)) return {};
        }
        return id;
    }
    return {};
}

bool runs_session(std::string_view command, std::string_view id) {
    return !id.empty() && is_agent_command(command) && session_id_in(command) == id;
}

Scan scan_agents() {
    auto lister = sys::make_default_process_lister();
    return scan_agents(*lister);
}

Scan scan_agents(sys::ProcessLister& lister) {
    Scan scan;
    auto processes = lister.list();
    if (!processes) return scan;
    std::unordered_set<uint32_t> agent_pids;
    for (const auto& p : *processes) {
        if (!is_agent_command(p.command)) continue;
        if (p.pid) agent_pids.insert(*p.pid);
        std::string_view id = session_id_in(p.command);
        if (!id.empty()) scan.session_ids.emplace(id);
    }
    if (agent_pids.empty()) return scan;
    auto cwds = lister.cwds(agent_pids);
    if (!cwds) return scan;
    for (const auto& c : *cwds) {
        if (!agent_pids.contains(c.pid) || c.path.empty() || c.path.ends_with(kObserverSuffix)) {
            continue;
        }
        ++scan.cwd_counts[c.path];
    }
    return scan;
}

bool EverLive::contains(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    return m_ids.contains(std::string(id));
}

std::unordered_set<std::string> EverLive::ids() const {
    std::lock_guard lock(m_mutex);
    return m_ids;
}

}  // namespace tinkerholt

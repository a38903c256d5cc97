#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sys/process_table.h"

namespace tinkerholt {

// The kinds of agent whose sessions this program follows, as a session's
// `agent` field names them.
inline constexpr std::string_view kAgentClaude = "claude";
inline constexpr std::string_view kAgentCodex = "codex";
inline constexpr std::string_view kAgentGemini = "gemini";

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
    // Sessions a process of the agent holds open without naming them: among
    // the sessions of a folder they stand for its agents before the others.
    std::unordered_set<std::string> preferred;
    // The agents counted in `cwd_counts`, each with its folder.
    std::vector<sys::ProcessCwd> agents;
};

// Scans the agents in the given process listing. Never fails: a source that
// cannot be read shows as missing entries.
Scan scan_agents(sys::ProcessLister& lister);

// Scans with this build's default process source.
Scan scan_agents();

// Codex CLI. Its terminal UI is a process named `codex` (not one of its
// service commands, such as `codex app-server`), running in the session's
// folder; `codex resume ID` names the session. The UI hands its sessions to a
// detached `codex app-server … --managed-daemon`, which holds every session
// it has loaded open, also after the UI closed: so the UIs say how many
// sessions of a folder are live, and the files open say which.
enum class CodexRole { None, Session, Service };
CodexRole codex_role(std::string_view command);
// The session of a rollout file named rollout-<time>-<id>.jsonl (the name
// without its folder, with or without the extension); empty for any other.
std::string_view codex_rollout_id(std::string_view file_name);
Scan scan_codex(sys::ProcessLister& lister);
// Codex's own folder: $CODEX_HOME, else ~/.codex; nothing without either.
std::optional<std::filesystem::path> codex_home();

// Gemini CLI: node running a script named `gemini` (or gemini.js), in the
// project's folder. It starts itself again once with a larger heap
// (`--max-old-space-size=…`), and the first process waits for the second:
// a folder has as many sessions as the larger of the two groups.
bool is_gemini_command(std::string_view command);

// Whether `command` is the process of one session of an agent of kind
// `agent` (for Gemini CLI, the first of its two processes), and the name of
// that kind's processes ("claude", "codex", "node").
bool runs_agent(std::string_view agent, std::string_view command);
std::string_view process_name(std::string_view agent);
// Whether `command` is that kind's process running exactly session `id`
// (`claude --session-id ID`, `codex resume ID`).
bool runs_agent_session(std::string_view agent, std::string_view command, std::string_view id);
Scan scan_gemini(sys::ProcessLister& lister);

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

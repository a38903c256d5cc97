/*
 * Recognizes the processes of three kinds of coding agent from their command lines, and turns a
 * process listing into a Scan. Each scan function makes one list() call and keeps the pids whose
 * command matches its kind. It then asks the lister for those pids' working folders (and, for
 * Codex, their open .jsonl files) and counts agents per folder. Session ids come from command-line
 * arguments or from rollout file names. The predicates are pure functions of the command text;
 * EverLive guards its set of ids with one mutex.
 */
#include "agents/agents.h"

#include <algorithm>

#include "sys/setting.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// session_id_in returns the word that follows this one, but only when this is a whole word of its
// own.
constexpr std::string_view kSessionFlag = "--session-id";
// Working folders ending in this suffix are left out of scan_agents' folder counts.
constexpr std::string_view kObserverSuffix = "/.claude-mem/observer-sessions";

// Only ASCII space and the bytes tab through carriage return; multi-byte Unicode spaces are caught
// in word_length by way of trim_start.
bool is_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the word at the start of `text`: it ends at Unicode white
// space, which trim() knows all of.
size_t word_length(std::string_view text) {
    size_t end = 0;
    while (end < text.size()) {
        if (is_space_byte(text[end])) break;
        std::string_view rest = text.substr(end);
        // If trim_start shortens the rest at this byte, a Unicode space begins here. For example,
        // "ab c" gives 2.
        if (sys::trim_start(rest).size() != rest.size()) break;
        ++end;
    }
    return end;
}

bool is_id_byte(char c) {
    // Unlike the registry's id check, underscores are not accepted here.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The first `max` words of a command line.
std::vector<std::string_view> words_of(std::string_view command, size_t max) {
    std::vector<std::string_view> words;
    std::string_view rest = sys::trim_start(command);
    // Stops after `max` words, so "codex resume X more" with max 3 gives codex, resume and X, and
    // the rest is never split.
    while (!rest.empty() && words.size() < max) {
        const size_t n = word_length(rest);
        words.push_back(rest.substr(0, n));
        rest = sys::trim_start(rest.substr(n));
    }
    return words;
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    // "/usr/bin/codex" gives "codex"; a name with no slash is returned whole.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Codex's commands that run no session of their own.
constexpr std::string_view kCodexServices[] = {
    "app-server",
    "mcp-server",
    "mcp",
    "login",
    "logout",
    "completion",
    "sandbox",
    "debug",
    "apply",
    "cloud",
    "features",
    "help",
    "update",
    "execpolicy",
    "-V",
    "--version",
    "-h",
    "--help",
    "responses-api-proxy",
    "stdio-to-uds",
    "generate-ts",
};

// Gemini CLI starts itself again with this option.
constexpr std::string_view kGeminiRelaunch = "--max-old-space-size";

}  // namespace

bool is_agent_command(std::string_view command) {
    command = sys::trim_start(command);
    // Only the first word counts: "/opt/bin/claude --x" passes, while "node claude" and
    // "claude-code" do not. An empty command gives an empty word and fails.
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
        // Only the first "--session-id" is used. If its id holds a byte outside the id set, the
        // result is empty rather than a later flag being tried.
        if (word != kSessionFlag) continue;
        // When the flag is the last word, id is empty and the loop below returns it as is.
        const std::string_view id = rest.substr(0, word_length(rest));
        for (char c : id) {
            if (!is_id_byte(c)) return {};
        }
        return id;
    }
    return {};
}

bool runs_session(std::string_view command, std::string_view id) {
    // The empty-id test comes first, because session_id_in also returns empty for a command
    // without the flag, which would otherwise match.
    return !id.empty() && is_agent_command(command) && session_id_in(command) == id;
}

Scan scan_agents() {
    // The lister lives only for this one call.
    auto lister = sys::make_default_process_lister();
    return scan_agents(*lister);
}

Scan scan_agents(sys::ProcessLister& lister) {
    Scan scan;
    auto processes = lister.list();
    // A listing that fails gives an empty Scan, not an error.
    if (!processes) return scan;
    std::unordered_set<uint32_t> agent_pids;
    for (const auto& p : *processes) {
        if (!is_agent_command(p.command)) continue;
        // A process without a pid still adds its session id, but it is never counted in a folder.
        if (p.pid) agent_pids.insert(*p.pid);
        std::string_view id = session_id_in(p.command);
        if (!id.empty()) scan.session_ids.emplace(id);
    }
    if (agent_pids.empty()) return scan;
    // Folders are asked only for the agent pids, under the process name "claude".
    auto cwds = lister.cwds(agent_pids, "claude");
    if (!cwds) return scan;
    for (const auto& c : *cwds) {
        // Drops pids that were not asked for, unknown folders and observer folders. scan_agents
        // never fills scan.agents.
        if (!agent_pids.contains(c.pid) || c.path.empty() || c.path.ends_with(kObserverSuffix)) {
            continue;
        }
        // Two claude processes in /p give cwd_counts["/p"] == 2.
        ++scan.cwd_counts[c.path];
    }
    return scan;
}

bool EverLive::contains(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    // The lookup builds a std::string, since m_ids uses the default hash and cannot look up by
    // string_view.
    return m_ids.contains(std::string(id));
}

std::unordered_set<std::string> EverLive::ids() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so callers iterate it without holding the mutex.
    return m_ids;
}

}  // namespace tinkerholt

namespace tinkerholt {

CodexRole codex_role(std::string_view command) {
    // Only the program and its first argument decide the role.
    const auto words = words_of(command, 2);
    if (words.empty() || base_name(words[0]) != "codex") return CodexRole::None;
    if (words.size() > 1) {
        for (std::string_view service : kCodexServices) {
            // "codex app-server --x" is a Service. "codex", "codex resume ID" and "codex <prompt>"
            // are all Sessions.
            if (words[1] == service) return CodexRole::Service;
        }
    }
    return CodexRole::Session;
}

std::string_view codex_rollout_id(std::string_view file_name) {
    constexpr size_t kIdChars = 36;
    std::string_view stem = file_name;
    if (stem.ends_with(".jsonl")) stem.remove_suffix(6);
    // 8 is the length of "rollout-", so the stem needs at least 44 characters. The id is its last
    // 36 characters.
    if (!stem.starts_with("rollout-") || stem.size() < 8 + kIdChars) return {};
    const std::string_view id = stem.substr(stem.size() - kIdChars);
    // Any mix of hex digits and '-' is accepted; where the dashes fall is not checked.
    for (char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return {};
    }
    return id;
}

std::optional<std::filesystem::path> codex_home() {
    const std::string own = sys::setting("CODEX_HOME", "");
    // An empty CODEX_HOME counts as unset.
    if (!own.empty()) return std::filesystem::path(own);
    auto home = sys::home_dir();
    if (!home) return std::nullopt;
    return *home / ".codex";
}

Scan scan_codex(sys::ProcessLister& lister) {
    Scan scan;
    auto processes = lister.list();
    if (!processes) return scan;
    // uis holds the Session-role pids; all also holds the service pids.
    std::unordered_set<uint32_t> uis, all;
    for (const auto& p : *processes) {
        const CodexRole role = codex_role(p.command);
        if (role == CodexRole::None) continue;
        if (role == CodexRole::Session) {
            // `codex resume ID` names its session.
            const auto words = words_of(p.command, 3);
            if (words.size() == 3 && words[1] == "resume") {
                // The prefix gives the argument the form codex_rollout_id checks, so it is kept
                // only when its tail passes that hex-and-dash test.
                const std::string name = "rollout-x-" + std::string(words[2]);
                if (!codex_rollout_id(name).empty()) scan.session_ids.emplace(words[2]);
            }
        }
        // A process without a pid can still name a session through resume, but it adds nothing
        // else.
        if (!p.pid) continue;
        all.insert(*p.pid);
        if (role == CodexRole::Session) uis.insert(*p.pid);
    }
    // Without a UI, a service that still holds sessions open keeps none live.
    if (uis.empty()) return scan;
    // Each UI is counted once in its folder and listed in agents.
    if (auto cwds = lister.cwds(uis, "codex")) {
        for (const auto& c : *cwds) {
            if (!uis.contains(c.pid) || c.path.empty()) continue;
            ++scan.cwd_counts[c.path];
            scan.agents.push_back(c);
        }
    }
    // The open rollout files of UIs and services alike are read.
    if (auto files = lister.open_files(all, "codex", ".jsonl")) {
        for (const auto& f : *files) {
            if (!all.contains(f.pid)) continue;
            // A file held by a UI names a live session. One held only by a service goes to
            // preferred.
            const std::string_view id = codex_rollout_id(base_name(f.path));
            if (id.empty()) continue;
            (uis.contains(f.pid) ? scan.session_ids : scan.preferred).emplace(id);
        }
    }
    return scan;
}

bool is_gemini_command(std::string_view command) {
    // The script must be among the first 16 words.
    const auto words = words_of(command, 16);
    if (words.empty()) return false;
    const std::string_view runner = base_name(words[0]);
    if (runner != "node" && runner != "nodejs") return false;
    for (size_t i = 1; i < words.size(); ++i) {
        // The first word that does not start with '-' decides: "node --inspect /x/gemini" passes,
        // "node app.js gemini" does not.
        if (words[i].starts_with('-')) continue;  // node's own options
        const std::string_view script = base_name(words[i]);
        return script == "gemini" || script == "gemini.js";
    }
    return false;
}

bool runs_agent(std::string_view agent, std::string_view command) {
    if (agent == kAgentCodex) return codex_role(command) == CodexRole::Session;
    // For Gemini, only the first process counts; a command holding the relaunch option anywhere is
    // the second process.
    if (agent == kAgentGemini)
        return is_gemini_command(command) &&
               command.find(kGeminiRelaunch) == std::string_view::npos;
    return is_agent_command(command);
}

std::string_view process_name(std::string_view agent) {
    // Any kind other than Codex and Gemini is treated as Claude Code.
    if (agent == kAgentCodex) return "codex";
    if (agent == kAgentGemini) return "node";
    return "claude";
}

bool runs_agent_session(std::string_view agent, std::string_view command, std::string_view id) {
    if (id.empty()) return false;
    if (agent == kAgentCodex) {
        const auto words = words_of(command, 3);
        // Only the first three words are taken, so "codex resume abc --x" still matches id abc,
        // while "codex abc" does not.
        return codex_role(command) == CodexRole::Session && words.size() == 3 &&
               words[1] == "resume" && words[2] == id;
    }
    // Gemini's command line names no session, so no id ever matches it.
    if (agent == kAgentGemini) return false;
    return runs_session(command, id);
}

Scan scan_gemini(sys::ProcessLister& lister) {
    Scan scan;
    auto processes = lister.list();
    if (!processes) return scan;
    // pids holds every Gemini node process; relaunched holds those carrying the heap option.
    std::unordered_set<uint32_t> pids, relaunched;
    for (const auto& p : *processes) {
        if (!p.pid || !is_gemini_command(p.command)) continue;
        pids.insert(*p.pid);
        if (p.command.find(kGeminiRelaunch) != std::string::npos) relaunched.insert(*p.pid);
    }
    if (pids.empty()) return scan;
    auto cwds = lister.cwds(pids, "node");
    if (!cwds) return scan;
    // Per folder: the first processes, and those started again.
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> groups;
    for (const auto& c : *cwds) {
        if (!pids.contains(c.pid) || c.path.empty()) continue;
        // first counts the first processes in a folder; again counts the relaunched ones.
        auto& [first, again] = groups[c.path];
        ++(relaunched.contains(c.pid) ? again : first);
        // Only first processes are listed here; relaunched ones are added below when their folder
        // has no first process.
        if (!relaunched.contains(c.pid)) scan.agents.push_back(c);
    }
    for (const auto& [cwd, counts] : groups) {
        // Two first processes and one relaunched one give 2. While a session is relaunching, it
        // has one of each, so it counts once.
        scan.cwd_counts[cwd] = std::max(counts.first, counts.second);
        // A folder of processes started again alone: they are its agents.
        if (counts.first == 0) {
            // The folder's relaunched processes become its agents. This walks the whole cwd list
            // once for each such folder.
            for (const auto& c : *cwds) {
                if (c.path == cwd && pids.contains(c.pid)) scan.agents.push_back(c);
            }
        }
    }
    return scan;
}

}  // namespace tinkerholt

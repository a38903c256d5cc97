/*
 * Makes working sessions of agents whose pane title reads "Action Required" wait for approval.
 * apply() first picks each main working session whose folder holds exactly one agent and whose
 * cached launch environment names a tmux socket and pane. It then lists each tmux server's panes
 * once, and marks a session when its pane's title contains the phrase. The environments are cached
 * by pid and dropped once the process leaves the scan.
 */
#include "fleet/pane_titles.h"

#include <chrono>
#include <unordered_map>

#include "sys/process.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr std::string_view kAsking = "Action Required";
constexpr std::chrono::milliseconds kTmuxLimit{1000};
// Caps tmux output at 1 << 20 bytes, or 1,048,576.
constexpr size_t kTmuxOutputLimit = 1 << 20;

// The first pair with that name wins. A name that is absent gives nothing.
std::optional<std::string> value_of(const PaneTitles::Env& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (key == name) return value;
    }
    return std::nullopt;
}

}  // namespace

PaneTitles::PaneTitles() {
    // Shared, so the copies of the environment callback all use one inspector.
    auto inspector = std::shared_ptr<sys::ProcessInspector>(sys::make_default_process_inspector());
    m_sources.environment = [inspector](uint32_t pid) { return inspector->environment(pid); };
    m_sources.panes = [](const std::string& tmux) -> std::optional<std::string> {
        auto env = sys::listing_locale_env();
        // TMUX is set to the session's own value, so `tmux list-panes -a` talks to that session's
        // server.
        env.emplace_back("TMUX", tmux);
        sys::RunSpec spec{"tmux", {"list-panes", "-a", "-F", "#{pane_id} #{pane_title}"}, env, {}};
        spec.time_limit = kTmuxLimit;
        spec.output_limit = kTmuxOutputLimit;
        auto r = sys::run_process(spec);
        if (!r.success()) return std::nullopt;
        return std::move(r.out);
    };
}

void PaneTitles::apply(std::vector<Session>& sessions, const Scan& scan) {
    // Each working session's pane: the only agent in its folder, in tmux.
    struct Pane {
        std::string tmux, pane;
    };
    std::unordered_map<size_t, Pane> asked;
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = sessions[i];
        if (s.is_subagent || s.state != State::Working || s.cwd.empty()) continue;
        const sys::ProcessCwd* only = nullptr;
        size_t found = 0;
        for (const auto& a : scan.agents) {
            if (a.path != s.cwd) continue;
            only = &a;
            ++found;
        }
        // Two agents in one folder leave it unclear which pane is whose, so such sessions are
        // skipped.
        if (found != 1) continue;
        auto [it, fresh] = m_envs.try_emplace(only->pid);
        // Read once per pid. An unreadable environment is cached too and never read again for that
        // process.
        if (fresh) it->second = m_sources.environment(only->pid);
        if (!it->second) continue;
        auto tmux = value_of(*it->second, "TMUX");
        auto pane = value_of(*it->second, "TMUX_PANE");
        // Only an absolute socket path and a "%" pane id are used.
        if (!tmux || !pane || !tmux->starts_with('/') || !pane->starts_with('%')) continue;
        asked.emplace(i, Pane{*tmux, *pane});
    }
    // Processes that are gone take their environment along.
    std::erase_if(m_envs, [&](const auto& e) {
        for (const auto& a : scan.agents) {
            if (a.pid == e.first) return false;
        }
        return true;
    });
    if (asked.empty()) return;

    // One look per tmux server: "%3 title" lines.
    std::unordered_map<std::string, std::unordered_map<std::string, bool>> servers;
    for (const auto& [i, p] : asked) {
        auto [it, fresh] = servers.try_emplace(p.tmux);
        // Each server is listed once. A failed listing leaves its map empty, so none of its panes
        // are marked.
        if (!fresh) continue;
        auto listing = m_sources.panes(p.tmux);
        if (!listing) continue;
        for (std::string_view line : sys::split_output_lines(*listing)) {
            const size_t space = line.find(' ');
            if (space == std::string_view::npos) continue;
            // "%3 Action Required · build" maps "%3" to true. The phrase may appear anywhere in
            // the title.
            it->second[std::string(line.substr(0, space))] =
                line.substr(space + 1).find(kAsking) != std::string_view::npos;
        }
    }
    for (const auto& [i, p] : asked) {
        // Every asked server has an entry by now, so this lookup adds nothing.
        const auto& panes = servers[p.tmux];
        auto it = panes.find(p.pane);
        if (it == panes.end() || !it->second) continue;
        sessions[i].state = State::Waiting;
        sessions[i].waiting_for = "approval";
    }
}

}  // namespace tinkerholt

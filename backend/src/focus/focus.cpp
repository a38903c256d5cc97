#include "focus/focus.h"

#include <algorithm>
#include <unordered_set>

#include "agents/agents.h"
#include "ports/lang.h"
#include "sys/process.h"
#include "sys/setting.h"
#include "sys/text.h"
#include "sys/words.h"

namespace tinkerholt {
namespace {

FocusResult failure(std::string text) { return {false, std::move(text)}; }

FocusResult no_process() {
    return failure(tr("対応する claude プロセスが見つかりません（既に終了？）",
                      "Couldn't find the matching claude process (already exited?)"));
}

FocusResult several_in_folder(size_t count) {
    const std::string n = std::to_string(count);
    return failure(tr("同じフォルダで " + n +
                          " 個の claude が動いているため、"
                          "どのタブか特定できませんでした（別フォルダなら遷移できます）",
                      n + " claude processes are running in the same folder, so the tab couldn't "
                          "be identified (works when only one runs per folder)"));
}

// Selects `pane` (any tmux target) and its window on the server `server`
// reaches; `target` names it.
TmuxSwitch select_tmux_pane(const std::string& pane, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& server,
                            std::chrono::milliseconds limit) {
    for (const char* step : {"select-window", "select-pane"}) {
        auto r = sys::run_process({"tmux", {step, "-t", pane}, server, {}, limit});
        if (r.timed_out) return {TmuxSwitch::Kind::kTimedOut, {}};
        if (r.too_much_output) return {TmuxSwitch::Kind::kTooMuch, {}};
    }
    return {TmuxSwitch::Kind::kSwitched, target};
}

}  // namespace

std::vector<RegistryEntry> live_registry() {
    auto home = sys::home_dir();
    if (!home) return {};
    return SessionRegistry(registry_dir(*home)).live();
}

Result<uint32_t> find_agent(sys::ProcessLister& lister, std::string_view session_id,
                            std::string_view cwd, const std::vector<RegistryEntry>& registry,
                            std::string_view agent) {
    auto listing = lister.list();
    if (!listing) return fail(no_process().text);

    // A request without an id is matched by its folder only.
    std::unordered_set<uint32_t> candidates;
    for (const auto& entry : *listing) {
        if (!entry.pid || !runs_agent(agent, entry.command)) continue;
        if (runs_agent_session(agent, entry.command, session_id)) return *entry.pid;
        candidates.insert(*entry.pid);
    }
    // Claude Code names the process of each of its sessions, however it was
    // started: two agents in one folder are told apart.
    if (!session_id.empty() && agent == kAgentClaude) {
        for (const RegistryEntry& e : registry) {
            if (e.session_id == session_id) return e.pid;
        }
    }

    if (cwd.empty() || candidates.empty()) return fail(no_process().text);
    auto cwds = lister.cwds(candidates, process_name(agent));
    if (!cwds) return fail(no_process().text);
    std::vector<uint32_t> matches;
    for (const auto& record : *cwds) {
        if (record.path != cwd || !candidates.count(record.pid)) continue;
        if (std::find(matches.begin(), matches.end(), record.pid) == matches.end()) {
            matches.push_back(record.pid);
        }
    }
    if (matches.empty()) return fail(no_process().text);
    if (matches.size() > 1) return fail(several_in_folder(matches.size()).text);
    return matches.front();
}

FocusResult terminal_timed_out(std::string_view tool, std::chrono::milliseconds limit) {
    const std::string name(tool);
    const std::string secs = std::to_string((limit.count() + 999) / 1000);
    return failure(tr(
        "ターミナルが応答しませんでした（" + name + " が " + secs + " 秒以内に返答しませんでした）",
        "The terminal didn't answer (" + name + " gave no reply within " + secs + " s)"));
}

FocusResult terminal_said_too_much(std::string_view tool) {
    const std::string name(tool);
    const std::string mib = std::to_string(sys::kToolOutputLimit >> 20);
    return failure(tr("ターミナルの応答が長すぎました（" + name + " の出力が " + mib +
                          " MiB を超えたので止めました）",
                      "The terminal's answer was too long (" + name + " printed more than " + mib +
                          " MiB and was stopped)"));
}

std::optional<std::string_view> env_lookup(const LaunchEnv& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> tmux_server_env(const LaunchEnv& env) {
    // tmux reaches the server of the TMUX it is given, as a command typed in
    // the agent's own pane would: a server of its own (-L, -S) included.
    auto tmux = env_lookup(env, "TMUX");
    if (!tmux || !tmux->starts_with('/')) return {};
    return {{"TMUX", std::string(*tmux)}};
}

namespace {

// A pane id as tmux writes it: "%" and digits.
bool is_pane_id(std::string_view pane) {
    return pane.size() > 1 && pane.size() <= 12 && pane.front() == '%' &&
           pane.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace

TmuxSwitch tmux_switch_pane(const LaunchEnv& env, std::string_view pane, std::string_view dir,
                            std::chrono::milliseconds limit) {
    // A tmux client that sees no UTF-8 locale prints the TAB as "_" and any
    // non-ASCII folder name as "_"s, so no line would ever match. Apps
    // started from a desktop session or a service often have no LANG at all.
    const auto server = tmux_server_env(env);
    auto tool_env = sys::listing_locale_env();
    tool_env.insert(tool_env.end(), server.begin(), server.end());
    auto own = env_lookup(env, "TMUX_PANE");
    if (own && is_pane_id(*own)) pane = *own;
    std::optional<std::string> target;
    if (is_pane_id(pane)) {
        // The agent's own pane, wherever it is and whatever its folder.
        auto where = sys::run_process({"tmux",
                                       {"display-message", "-p", "-t", std::string(pane),
                                        "#{session_name}:#{window_index}.#{pane_index}"},
                                       tool_env,
                                       {},
                                       limit});
        if (where.timed_out) return {TmuxSwitch::Kind::kTimedOut, {}};
        if (where.too_much_output) return {TmuxSwitch::Kind::kTooMuch, {}};
        const std::string found(sys::trim(sys::lossy_utf8(where.out)));
        if (where.success() && !found.empty() && found.find('\n') == std::string::npos) {
            target = found;
        }
    }
    if (target) return select_tmux_pane(std::string(pane), *target, server, limit);

    auto panes =
        sys::run_process({"tmux",
                          {"list-panes", "-a", "-F",
                           "#{session_name}:#{window_index}.#{pane_index}\t#{pane_current_path}"},
                          tool_env,
                          {},
                          limit});
    if (panes.timed_out) return {TmuxSwitch::Kind::kTimedOut, {}};
    if (panes.too_much_output) return {TmuxSwitch::Kind::kTooMuch, {}};
    if (!panes.success()) return {};
    const std::string text = sys::lossy_utf8(panes.out);
    for (std::string_view line : sys::split_output_lines(text)) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        if (line.substr(tab + 1) == dir) {
            target = std::string(line.substr(0, tab));
            break;
        }
    }
    if (!target) return {};
    return select_tmux_pane(*target, *target, server, limit);
}

}  // namespace tinkerholt

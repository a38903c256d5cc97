// Terminal focus on Linux. Multiplexers know the pane and terminals with a
// control interface know the tab; either way the terminal's top-level window
// is then brought to the front, and every text says which of these happened.
#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include "focus/linux.h"
#include "ports/lang.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

using Kind = WindowOutcome::Kind;

// What a step switched to, as the texts name it, and what did it.
struct Target {
    std::string_view ja, en;
    std::string_view tool;
};
constexpr Target kTmuxPane{"tmux ペイン", "the tmux pane", "tmux"};
constexpr Target kScreenWindow{"screen ウィンドウ", "the screen window", "screen"};
constexpr Target kKittyWindow{"kitty ウィンドウ", "the kitty window", "kitty"};
constexpr Target kWeztermPane{"WezTerm ペイン", "the WezTerm pane", "WezTerm"};
constexpr Target kKonsoleTab{"Konsole タブ", "the Konsole tab", "Konsole"};

// Why a window was or was not brought to the front.
std::string window_clause(Kind kind) {
    switch (kind) {
        case Kind::kRaised:
            return tr("ウィンドウを前面に出しました", "brought its window to the front");
        case Kind::kRefused:
            return tr("ウィンドウマネージャーがウィンドウを前面に出しませんでした",
                      "the window manager did not bring its window to the front");
        case Kind::kNoWindow:
            return tr("ターミナルのウィンドウが見つかりませんでした",
                      "no window of the terminal was found");
        case Kind::kWaylandOnly:
            return tr("お使いのデスクトップではアプリが他のウィンドウを前面に出せません",
                      "your desktop does not let apps raise other windows");
        case Kind::kNoDisplay:
            return tr("ウィンドウを出すディスプレイがありません",
                      "there is no display to raise its window on");
        case Kind::kTimedOut:
            return tr("ディスプレイサーバーが応答しませんでした",
                      "the display server did not answer");
        case Kind::kNotAsked:
            break;
    }
    return {};
}

// A switch that happened, with what became of the window.
FocusResult switched(const Target& target, const WindowOutcome& window) {
    const std::string ja(target.ja), en(target.en);
    const std::string where(target.tool);
    if (window.kind == Kind::kNotAsked)
        return {true, tr(ja + "へ移動しました", "Switched to " + en), where};
    if (window.kind == Kind::kRaised) {
        return {true,
                tr(ja + "へ移動し、" + window_clause(window.kind),
                   "Switched to " + en + " and " + window_clause(window.kind)),
                where};
    }
    return {true,
            tr(ja + "へ移動しました（" + window_clause(window.kind) + "）",
               "Switched to " + en + "; " + window_clause(window.kind)),
            where};
}

// A control interface that refused, with what became of the window.
FocusResult refused(const std::string& ja, const std::string& en, const WindowOutcome& window) {
    if (window.kind == Kind::kNotAsked) return {false, tr(ja, en)};
    return {false, tr(ja + "（" + window_clause(window.kind) + "）",
                      en + "; " + window_clause(window.kind))};
}

// Only the window, with nothing inside the terminal selected.
FocusResult window_only(ProcessTree& tree, const WindowOutcome& window) {
    switch (window.kind) {
        case Kind::kRaised: {
            std::string name = tree.name(window.owner);
            if (name.empty()) name = tr("ターミナル", "terminal");
            return {true, tr(name + " のウィンドウを前面に出しました",
                             "Brought the " + name + " window to the front")};
        }
        case Kind::kNoWindow:
            return {false,
                    tr("エージェントが動いているターミナルのウィンドウが見つかりませんでした",
                       "Couldn't find the terminal window the agent runs in")};
        case Kind::kNotAsked:
            return {false, tr("エージェントのターミナルには選べるペインもタブもありません（tmux / "
                              "screen / kitty / WezTerm）",
                              "The agent's terminal has no pane or tab to select (tmux, screen, "
                              "kitty, WezTerm)")};
        case Kind::kWaylandOnly:
            return {
                false,
                tr("ターミナルは見つかりましたが、お使いのデスクトップではアプリが他のウィンドウを"
                   "前面に出せません",
                   "Found the terminal, but your desktop does not let apps raise other "
                   "windows")};
        default:
            return {false, tr("ターミナルのウィンドウを前面に出せませんでした（" +
                                  window_clause(window.kind) + "）",
                              "Couldn't bring the terminal window to the front; " +
                                  window_clause(window.kind))};
    }
}

// The error output of a tool, or its standard output when that is empty
// (screen and kitty print some errors there), trimmed.
std::string tool_detail(const sys::RunResult& r) {
    if (!r.started) return r.start_error;
    std::string err(sys::trim(sys::lossy_utf8(r.err)));
    if (err.empty()) err = sys::trim(sys::lossy_utf8(r.out));
    if (err.empty() && r.exited) err = "exit " + std::to_string(r.exit_code);
    return err;
}

// What to say when a terminal's control tool failed, given what it said:
// the Japanese and the English text.
using Refusal = std::function<std::pair<std::string, std::string>(const std::string& detail)>;

// Runs a terminal's control tool within the desktop's time limit. No answer
// in time gives the time-out text naming the program. Otherwise the window
// is brought to the front, with `refusal` of what the tool said when it
// failed and the switch to `target` when it did not.
FocusResult run_control_tool(LinuxDesktop& desktop, const std::vector<uint32_t>& agent_chain,
                             sys::RunSpec command, const Target& target, const Refusal& refusal) {
    command.time_limit = desktop.time_limit;
    const sys::RunResult r = sys::run_process(command);
    if (r.timed_out) return terminal_timed_out(command.program, desktop.time_limit);
    if (r.too_much_output) return terminal_said_too_much(command.program);
    if (!r.success()) {
        auto [ja, en] = refusal(tool_detail(r));
        return refused(ja, en, desktop.windows.raise(agent_chain));
    }
    return switched(target, desktop.windows.raise(agent_chain));
}

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// The process id of the tmux client most recently active on `session`;
// `trouble` tells a tmux that did not answer in time or said too much.
std::optional<uint32_t> tmux_client(const LaunchEnv& env, std::string_view session,
                                    std::chrono::milliseconds limit, TmuxSwitch::Kind& trouble) {
    auto tool_env = sys::listing_locale_env();
    for (auto& var : tmux_server_env(env)) tool_env.push_back(std::move(var));
    auto r = sys::run_process(
        {"tmux",
         {"list-clients", "-F", "#{client_activity}\t#{client_pid}\t#{client_session}"},
         tool_env,
         {},
         limit});
    if (r.timed_out) trouble = TmuxSwitch::Kind::kTimedOut;
    if (r.too_much_output) trouble = TmuxSwitch::Kind::kTooMuch;
    if (!r.success()) return std::nullopt;
    const std::string text = sys::lossy_utf8(r.out);
    std::optional<uint32_t> best;
    long long best_activity = -1;
    for (std::string_view line : sys::split_output_lines(text)) {
        // activity TAB pid TAB session name (which may hold anything but a TAB)
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos || line.substr(t2 + 1) != session) continue;
        std::string_view activity_text = line.substr(0, t1);
        std::string_view pid_text = line.substr(t1 + 1, t2 - t1 - 1);
        long long activity = 0;
        uint32_t pid = 0;
        std::from_chars(activity_text.data(), activity_text.data() + activity_text.size(),
                        activity);
        auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid == 0) continue;
        if (activity > best_activity) {
            best_activity = activity;
            best = pid;
        }
    }
    return best;
}

std::optional<FocusResult> focus_tmux_linux(const LaunchEnv& env, std::string_view pane,
                                            LinuxDesktop& desktop) {
    if (!env_lookup(env, "TMUX")) return std::nullopt;
    auto dir = env_lookup(env, "PWD");
    if (!dir) dir = env_lookup(env, "OLDPWD");
    if (!dir && !env_lookup(env, "TMUX_PANE") && pane.empty()) return std::nullopt;
    TmuxSwitch sw = tmux_switch_pane(env, pane, dir.value_or(""), desktop.time_limit);
    auto trouble = [&](TmuxSwitch::Kind kind) -> std::optional<FocusResult> {
        if (kind == TmuxSwitch::Kind::kTimedOut) {
            return terminal_timed_out("tmux", desktop.time_limit);
        }
        if (kind == TmuxSwitch::Kind::kTooMuch) return terminal_said_too_much("tmux");
        return std::nullopt;
    };
    if (auto said = trouble(sw.kind)) return said;
    if (sw.kind == TmuxSwitch::Kind::kNoPane) return std::nullopt;

    // The pane shows in the terminal that runs a tmux client of its session.
    const std::string session = sw.target.substr(0, sw.target.rfind(':'));
    TmuxSwitch::Kind client_trouble = TmuxSwitch::Kind::kSwitched;
    auto client = tmux_client(env, session, desktop.time_limit, client_trouble);
    if (auto said = trouble(client_trouble)) return said;
    std::vector<uint32_t> chain;
    if (client) chain = ancestry(desktop.tree, *client);
    return switched(kTmuxPane, desktop.windows.raise(chain));
}

std::optional<FocusResult> focus_screen(const LaunchEnv& env, LinuxDesktop& desktop,
                                        const std::vector<uint32_t>& agent_chain) {
    auto sty = env_lookup(env, "STY");
    if (!sty || sty->empty()) return std::nullopt;
    auto window = env_lookup(env, "WINDOW");
    // A screen started in a terminal is that terminal's descendant, so the
    // agent's own ancestry leads to the window.
    if (!window || window->empty()) {
        return switched(kScreenWindow, desktop.windows.raise(agent_chain));
    }
    return run_control_tool(
        desktop, agent_chain,
        {"screen", {"-S", std::string(*sty), "-X", "select", std::string(*window)}, {}, {}},
        kScreenWindow, [](const std::string& detail) {
            return std::pair{"GNU screen のウィンドウを切り替えられませんでした: " + detail,
                             "Couldn't switch the GNU screen window: " + detail};
        });
}

std::optional<FocusResult> focus_kitty(const LaunchEnv& env, LinuxDesktop& desktop,
                                       const std::vector<uint32_t>& agent_chain) {
    auto id = env_lookup(env, "KITTY_WINDOW_ID");
    if (!id || id->empty()) return std::nullopt;
    const std::string hint_ja =
        "kitty.conf に allow_remote_control yes と listen_on unix:@kitty を設定すると、"
        "タブまで切り替えられます";
    const std::string hint_en =
        "set allow_remote_control yes and listen_on unix:@kitty in kitty.conf to switch the tab "
        "too";
    auto listen = env_lookup(env, "KITTY_LISTEN_ON");
    if (!listen || listen->empty()) {
        return refused("kitty のリモート操作がオフです。" + hint_ja,
                       "kitty's remote control is off: " + hint_en,
                       desktop.windows.raise(agent_chain));
    }
    return run_control_tool(
        desktop, agent_chain,
        {"kitty",
         {"@", "--to", std::string(*listen), "focus-window", "--match", "id:" + std::string(*id)},
         {},
         {}},
        kKittyWindow, [&](const std::string& detail) {
            return std::pair{"kitty を操作できませんでした（" + detail + "）。" + hint_ja,
                             "kitty refused remote control (" + detail + "): " + hint_en};
        });
}

std::optional<FocusResult> focus_wezterm(const LaunchEnv& env, LinuxDesktop& desktop,
                                         const std::vector<uint32_t>& agent_chain) {
    auto pane = env_lookup(env, "WEZTERM_PANE");
    if (!pane || pane->empty()) return std::nullopt;
    // The client finds the running instance through this variable; without
    // it, it would look for the default one.
    std::vector<std::pair<std::string, std::string>> env_add;
    if (auto socket = env_lookup(env, "WEZTERM_UNIX_SOCKET"); socket && !socket->empty()) {
        env_add.emplace_back("WEZTERM_UNIX_SOCKET", std::string(*socket));
    }
    return run_control_tool(
        desktop, agent_chain,
        {"wezterm",
         {"cli", "--no-auto-start", "activate-pane", "--pane-id", std::string(*pane)},
         std::move(env_add),
         {}},
        kWeztermPane, [](const std::string& detail) {
            return std::pair{"WezTerm のペインを切り替えられませんでした: " + detail,
                             "Couldn't switch the WezTerm pane: " + detail};
        });
}

std::optional<FocusResult> focus_konsole(const LaunchEnv& env, LinuxDesktop& desktop,
                                         const std::vector<uint32_t>& agent_chain) {
    auto service = env_lookup(env, "KONSOLE_DBUS_SERVICE");
    auto session = env_lookup(env, "KONSOLE_DBUS_SESSION");
    auto window = env_lookup(env, "KONSOLE_DBUS_WINDOW");
    if (!service || !session || !window) return std::nullopt;
    // "/Sessions/3" names session 3.
    std::optional<int> number;
    if (size_t slash = session->rfind('/'); slash != std::string_view::npos) {
        number = parse_int(session->substr(slash + 1));
    }
    if (!number) return std::nullopt;
    auto done =
        desktop.konsole.set_current_session(std::string(*service), std::string(*window), *number);
    using BusKind = KonsoleBus::Outcome::Kind;
    if (done.kind == BusKind::kTimedOut) return terminal_timed_out("Konsole", desktop.time_limit);
    if (done.kind == BusKind::kFailed) {
        return refused("Konsole のタブを切り替えられませんでした: " + done.detail,
                       "Couldn't switch the Konsole tab: " + done.detail,
                       desktop.windows.raise(agent_chain));
    }
    return switched(kKonsoleTab, desktop.windows.raise(agent_chain));
}

}  // namespace

std::vector<uint32_t> ancestry(ProcessTree& tree, uint32_t pid) {
    std::vector<uint32_t> chain;
    std::optional<uint32_t> at = pid;
    while (at && *at > 1 && chain.size() < 64) {
        if (std::find(chain.begin(), chain.end(), *at) != chain.end()) break;
        chain.push_back(*at);
        at = tree.parent(*at);
    }
    return chain;
}

namespace {

// Asked from another machine: no window to raise here.
class NoRaise final : public WindowRaiser {
public:
    WindowOutcome raise(const std::vector<uint32_t>&) override { return {Kind::kNotAsked, 0}; }
};

// Never asked: Konsole's bus belongs to a desktop session nobody may be at.
class NoKonsole final : public KonsoleBus {
public:
    Outcome set_current_session(const std::string&, const std::string&, int) override { return {}; }
};

}  // namespace

FocusResult focus_session_from_afar_linux(sys::ProcessLister& lister,
                                          sys::ProcessInspector& inspector, ProcessTree& tree,
                                          std::string_view session_id, std::string_view cwd,
                                          std::vector<RegistryEntry> registry,
                                          std::string_view agent) {
    NoRaise windows;
    NoKonsole konsole;
    LinuxDesktop desktop{tree, windows, konsole, kTerminalTimeLimit, true, std::move(registry)};
    return focus_session_linux(lister, inspector, desktop, session_id, cwd, agent);
}

FocusResult focus_session_linux(sys::ProcessLister& lister, sys::ProcessInspector& inspector,
                                LinuxDesktop& desktop, std::string_view session_id,
                                std::string_view cwd, std::string_view kind) {
    Result<uint32_t> agent = find_agent(lister, session_id, cwd, desktop.registry, kind);
    if (!agent) return {false, agent.error()};
    const LaunchEnv env = inspector.environment(*agent).value_or(LaunchEnv{});
    const std::vector<uint32_t> chain = ancestry(desktop.tree, *agent);
    std::string_view pane;
    for (const RegistryEntry& e : desktop.registry) {
        if (e.pid == *agent) pane = registry_pane(e.tmux);
    }

    // Multiplexers first: they know the pane. Inside one, the terminal's own
    // variables describe the terminal the multiplexer was started from.
    if (auto done = focus_tmux_linux(env, pane, desktop)) return *done;
    if (auto done = focus_screen(env, desktop, chain)) return *done;
    // Then the terminal's own control interface: it knows the tab.
    if (auto done = focus_kitty(env, desktop, chain)) return *done;
    if (auto done = focus_wezterm(env, desktop, chain)) return *done;
    if (!desktop.from_afar) {
        if (auto done = focus_konsole(env, desktop, chain)) return *done;
    }
    // Then only the window.
    return window_only(desktop.tree, desktop.windows.raise(chain));
}

}  // namespace tinkerholt

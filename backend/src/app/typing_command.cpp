/*
 * Carries out the `reply` and `choose` commands by typing into an agent's terminal, and keeps each
 * session's `terminal` field up to date. Both commands take the session from the fleet's last list
 * of waiting sessions, refuse through refused() when typing is off, the session no longer waits
 * for that kind of answer, or no terminal was marked on it, and then find the agent's typing
 * target afresh and type into it. TerminalFinder::mark fills the `terminal` field that refused()
 * checks, and caches per session id what it found.
 */
#include "app/typing_command.h"

#include <algorithm>
#include <unordered_set>

#include "focus/typing.h"
#include "ports/lang.h"
#include "sys/clock.h"
#include "sys/proc_start.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// An agent not found is looked for again after this long.
constexpr uint64_t kLookAgainMs = 10'000;

// The start of what was typed, as the toast quotes it: its first line and
// at most 40 characters.
std::string opening(std::string_view text) {
    // With no newline, find() gives npos and the whole text counts as the first line.
    const std::string_view line = text.substr(0, text.find('\n'));
    const std::string_view head = sys::utf8_prefix(line, 40);
    // "…" is added whenever the quote is shorter than the whole text. So a 50-character line
    // becomes 40 characters plus "…", and "yes\nmore" becomes "yes…" even though "yes" is short.
    return std::string(head) + (head.size() < text.size() ? "…" : "");
}

// Types into the terminal of session `s`; the answer names where.
CommandResult type_for(const Session& s, std::string_view text, Enter enter,
                       const std::function<std::string(const std::string& place)>& said) {
    // A fresh lister and inspector on each call, so the target is located as things stand now, not
    // as mark() last saw them.
    auto lister = sys::make_default_process_lister();
    auto inspector = sys::make_default_process_inspector();
    auto target = typing_target_of(*lister, *inspector, s.session_id, s.cwd, live_registry());
    if (!target) return CommandResult::reject(target.error());
    FocusResult r = type_into(*target, text, enter, kTypingTimeLimit);
    if (!r.ok) return CommandResult::reject(r.text);
    // `said` turns the place the tool reports into the localized message shown to the user.
    return CommandResult::answer({{"where", r.where}, {"text", said(r.text)}});
}

std::optional<CommandResult> refused(Typing typing, const std::optional<Session>& s,
                                     std::string_view reason) {
    // The checks run in this order, so typing being off is reported before the session's own
    // state.
    if (typing == Typing::Off) {
        return CommandResult::reject(
            tr("ここでは回答がオフなので入力しません", "Nothing is typed here: answering is off"));
    }
    // The session must still wait for this exact kind of answer. A reply is refused once the
    // session asks a question instead, and a choice is refused once it waits for a prompt.
    if (!s || s->waiting_for != reason) {
        return CommandResult::reject(
            reason == "input"
                ? tr("もう返事を待っていません", "It is no longer waiting for a reply")
                : tr("もうこの質問を待っていません", "It no longer asks this question"));
    }
    // An empty `terminal` means mark() found no typing target for this agent.
    if (s->terminal.empty()) {
        return CommandResult::reject(
            tr("エージェントのターミナルが見つかりません", "The agent's terminal was not found"));
    }
    return std::nullopt;
}

}  // namespace

CommandResult reply_answer(Typing typing, const LocalFleet& fleet,
                           const std::vector<std::string>& args) {
    // `args` must hold at least the session id and the text. Both are indexed without a check.
    const std::optional<Session> s = fleet.waiting(args[0]);
    if (auto no = refused(typing, s, "input")) return *no;
    const std::string& text = args[1];
    // Text that cannot be typed as written is refused before anything reaches the terminal.
    if (auto why = untypable(text)) return CommandResult::reject(*why);
    return type_for(*s, text, Enter::Yes, [&](const std::string& place) {
        return tr(place + "に「" + opening(text) + "」と入力しました",
                  "Typed “" + opening(text) + "” into " + place);
    });
}

CommandResult choose_answer(Typing typing, const LocalFleet& fleet,
                            const std::vector<std::string>& args) {
    const std::optional<Session> s = fleet.waiting(args[0]);
    if (auto no = refused(typing, s, "question")) return *no;
    const std::string& option = args[1];
    // The option must match, exactly, one of those the session still offers.
    auto it = std::find(s->options.begin(), s->options.end(), option);
    if (it == s->options.end()) {
        return CommandResult::reject(
            tr("その選択肢はもうありません", "That option is no longer offered"));
    }
    // Claude Code's dialog chooses an option by its number.
    const std::string key(1, static_cast<char>('1' + (it - s->options.begin())));
    // The key is the option's 1-based position: the third option types "3". No Enter follows,
    // because the digit alone makes the choice.
    return type_for(*s, key, Enter::No, [&](const std::string& place) {
        return tr(place + "で「" + opening(option) + "」を選びました",
                  "Chose “" + opening(option) + "” in " + place);
    });
}

TerminalFinder::TerminalFinder()
    : TerminalFinder(sys::make_default_process_lister(), sys::make_default_process_inspector()) {}

TerminalFinder::TerminalFinder(std::unique_ptr<sys::ProcessLister> lister,
                               std::unique_ptr<sys::ProcessInspector> inspector)
    : m_lister(std::move(lister)), m_inspector(std::move(inspector)) {}

TerminalFinder::~TerminalFinder() = default;

void TerminalFinder::mark(std::vector<Session>& sessions,
                          const std::vector<RegistryEntry>& registry) {
    // One clock reading serves every session in this pass.
    const uint64_t now = sys::now_ms();
    std::unordered_set<std::string_view> asked;
    for (Session& s : sessions) {
        const bool asks = !s.is_subagent && s.state == State::Waiting &&
                          (s.waiting_for == "input" || s.waiting_for == "question");
        // Cleared first, so a session that stopped asking loses the terminal it had.
        s.terminal.clear();
        if (!asks) continue;
        asked.insert(s.session_id);
        std::optional<uint32_t> named;
        for (const RegistryEntry& e : registry) {
            // If several registry entries name this session, the last one's pid is used.
            if (e.session_id == s.session_id) named = e.pid;
        }
        auto it = m_found.find(s.session_id);
        if (it != m_found.end()) {
            const Found& f = it->second;
            // A cached find is reused only while it is the same process. The pid must be nonzero,
            // it must agree with the registry when the registry names one, and its start must
            // match, so a reused pid is not mistaken for the agent.
            const bool same =
                f.pid != 0 && (!named || *named == f.pid) && sys::process_start(f.pid) == f.start;
            // A miss with no registry pid is trusted for 10 s. A miss at 1000 ms is reused until
            // 11000 ms, and then the agent is looked for again.
            const bool recent_miss = f.pid == 0 && !named && now < f.at_ms + kLookAgainMs;
            if (same || recent_miss) {
                s.terminal = f.terminal;
                continue;
            }
        }
        Found found;
        found.at_ms = now;
        Result<uint32_t> pid =
            named ? Result<uint32_t>(*named) : find_agent(*m_lister, s.session_id, s.cwd, registry);
        if (pid) {
            found.pid = *pid;
            found.start = sys::process_start(*pid);
            const LaunchEnv env = m_inspector->environment(*pid).value_or(LaunchEnv{});
            std::string_view pane;
            for (const RegistryEntry& e : registry) {
                // The tmux pane comes from the registry entry for that pid, if there is one.
                if (e.pid == *pid) pane = registry_pane(e.tmux);
            }
            // Without a typing target the terminal stays empty, and that outcome is cached like a
            // found one.
            if (auto target = typing_target(env, pane)) {
                found.terminal = std::string(terminal_name(target->kind));
            }
        }
        s.terminal = found.terminal;
        m_found.insert_or_assign(s.session_id, std::move(found));
    }
    // Entries for sessions that did not ask in this pass are dropped, so the cache holds only
    // current askers.
    std::erase_if(m_found, [&](const auto& e) { return !asked.contains(e.first); });
}

}  // namespace tinkerholt

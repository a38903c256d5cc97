#include "focus/typing.h"

#include <algorithm>
#include <cstdio>

#include "ports/lang.h"
#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

using Kind = TypingTarget::Kind;

// Claude Code takes a burst of more than about 800 characters as a paste
// (and wraps it as one); pieces this long, each its own tool run, arrive as
// typing.
constexpr size_t kPieceBytes = 400;

bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 12 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A tmux pane id, "%3": the one target that names a pane on its server
// whatever its session and window are called.
bool is_pane_id(std::string_view s) {
    return s.size() > 1 && s[0] == '%' && all_digits(s.substr(1));
}

std::string value_of(const LaunchEnv& env, std::string_view name) {
    auto v = env_lookup(env, name);
    return v ? std::string(*v) : std::string();
}

// What the texts call the place typed into.
std::string place_words(Kind kind) {
    switch (kind) {
        case Kind::Tmux:
            return tr("tmux ペイン", "the tmux pane");
        case Kind::Screen:
            return tr("screen ウィンドウ", "the screen window");
        case Kind::Kitty:
            return tr("kitty ウィンドウ", "the kitty window");
        case Kind::Wezterm:
            return tr("WezTerm ペイン", "the WezTerm pane");
    }
    return {};
}

std::string_view tool_of(Kind kind) {
    switch (kind) {
        case Kind::Tmux:
            return "tmux";
        case Kind::Screen:
            return "screen";
        case Kind::Kitty:
            return "kitty";
        case Kind::Wezterm:
            return "wezterm";
    }
    return {};
}

// GNU screen reads `stuff`'s argument as it reads its commands: "^X" is a
// control key, "$NAME" a variable and "\" an escape. Each of the three,
// escaped, stands for itself.
std::string screen_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '^' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

// One tool run that types `piece` (raw bytes) into the terminal.
sys::RunSpec typing_run(const TypingTarget& t, std::string_view piece) {
    sys::RunSpec run;
    run.program = std::string(tool_of(t.kind));
    switch (t.kind) {
        case Kind::Tmux:
            // -l: the keys as text, never as key names; "--": a piece that
            // starts with "-" is still text.
            run.args = {"send-keys", "-t", t.place, "-l", "--", std::string(piece)};
            if (!t.server.empty()) run.env_add = {{"TMUX", t.server}};
            break;
        case Kind::Screen:
            run.args = {"-S", t.server, "-p", t.place, "-X", "stuff", screen_literal(piece)};
            break;
        case Kind::Kitty:
            // From standard input kitty sends the bytes as they are; its
            // argument would be read for escapes.
            run.args = {"@", "--to", t.server, "send-text", "--match", "id:" + t.place, "--stdin"};
            run.stdin_data = std::string(piece);
            break;
        case Kind::Wezterm:
            // --no-paste: typed, not a bracketed paste.
            run.args = {"cli", "--no-auto-start", "send-text", "--pane-id", t.place, "--no-paste"};
            run.stdin_data = std::string(piece);
            if (!t.server.empty()) run.env_add = {{"WEZTERM_UNIX_SOCKET", t.server}};
            break;
    }
    return run;
}

// The error output of a tool, or its standard output when that is empty,
// trimmed; the exit status when it said nothing.
std::string tool_said(const sys::RunResult& r) {
    if (!r.started) return r.start_error;
    std::string said(sys::trim(sys::lossy_utf8(r.err)));
    if (said.empty()) said = sys::trim(sys::lossy_utf8(r.out));
    if (said.empty() && r.exited) said = "exit " + std::to_string(r.exit_code);
    return std::string(sys::utf8_prefix(said, 200));
}

}  // namespace

std::string_view terminal_name(Kind kind) { return tool_of(kind); }

std::optional<TypingTarget> typing_target(const LaunchEnv& env, std::string_view pane) {
    // A multiplexer first: inside it, the terminal's own variables describe
    // the terminal it was started from, whose keys go to whichever pane is
    // active there.
    if (env_lookup(env, "TMUX")) {
        std::string own = value_of(env, "TMUX_PANE");
        if (!is_pane_id(own)) own = std::string(pane);
        if (!is_pane_id(own)) return std::nullopt;
        return TypingTarget{Kind::Tmux, own, value_of(env, "TMUX")};
    }
    if (const std::string sty = value_of(env, "STY"); !sty.empty()) {
        const std::string window = value_of(env, "WINDOW");
        if (!all_digits(window)) return std::nullopt;
        return TypingTarget{Kind::Screen, window, sty};
    }
    if (const std::string id = value_of(env, "KITTY_WINDOW_ID"); !id.empty()) {
        const std::string listen = value_of(env, "KITTY_LISTEN_ON");
        // Without a listening address kitty takes no remote control.
        if (!all_digits(id) || listen.empty()) return std::nullopt;
        return TypingTarget{Kind::Kitty, id, listen};
    }
    if (const std::string id = value_of(env, "WEZTERM_PANE"); all_digits(id)) {
        return TypingTarget{Kind::Wezterm, id, value_of(env, "WEZTERM_UNIX_SOCKET")};
    }
    return std::nullopt;
}

std::optional<std::string> untypable(std::string_view text) {
    if (sys::trim(text).empty()) return tr("送る文字がありません", "There is nothing to send");
    if (!sys::is_valid_utf8(text)) {
        return tr("文字として読めないバイトがあります", "It holds bytes that are not text");
    }
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        const uint32_t c = sys::decode_utf8(text, i, len);
        i += len;
        ++chars;
        if (c == '\n') continue;
        // Tab, carriage return, escape and the rest would steer the
        // terminal or the agent's prompt rather than show.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            return tr(std::string("入力できない制御文字（") + code + "）があります",
                      std::string("It holds a control character (") + code +
                          ") that cannot be typed as it is");
        }
    }
    if (chars > kMaxReplyChars) {
        return tr("長すぎます（" + std::to_string(kMaxReplyChars) + " 文字まで）",
                  "It is too long (at most " + std::to_string(kMaxReplyChars) + " characters)");
    }
    return std::nullopt;
}

FocusResult type_into(const TypingTarget& target, std::string_view text, Enter enter,
                      std::chrono::milliseconds limit) {
    const std::string where(tool_of(target.kind) == "wezterm" ? "WezTerm" : tool_of(target.kind));
    std::vector<std::string> pieces;
    for (std::string_view rest = text; !rest.empty();) {
        // At most kPieceBytes, cut between characters.
        size_t n = std::min(rest.size(), kPieceBytes);
        while (n > 1 && n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80)
            --n;
        pieces.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (enter == Enter::Yes) pieces.emplace_back("\r");
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool is_enter = enter == Enter::Yes && i + 1 == pieces.size();
        sys::RunSpec run = typing_run(target, pieces[i]);
        if (is_enter && target.kind == Kind::Tmux) {
            run.args = {"send-keys", "-t", target.place, "Enter"};
        }
        run.time_limit = limit;
        const sys::RunResult r = sys::run_process(run);
        if (r.timed_out) return terminal_timed_out(run.program, limit);
        if (r.too_much_output) return terminal_said_too_much(run.program);
        if (r.success()) continue;
        const std::string said = tool_said(r);
        const std::string place = place_words(target.kind);
        if (i == 0) {
            return {false, tr(place + "に入力できませんでした: " + said,
                              "Couldn't type into " + place + ": " + said)};
        }
        return {false, tr(place + "への入力が途中で止まりました: " + said,
                          "Typing into " + place + " stopped part way: " + said)};
    }
    return {true, place_words(target.kind), where};
}

Result<TypingTarget> typing_target_of(sys::ProcessLister& lister, sys::ProcessInspector& inspector,
                                      std::string_view session_id, std::string_view cwd,
                                      const std::vector<RegistryEntry>& registry) {
    Result<uint32_t> agent = find_agent(lister, session_id, cwd, registry);
    if (!agent) return fail(agent.error());
    const LaunchEnv env = inspector.environment(*agent).value_or(LaunchEnv{});
    std::string_view pane;
    for (const RegistryEntry& e : registry) {
        if (e.pid == *agent) pane = registry_pane(e.tmux);
    }
    if (auto target = typing_target(env, pane)) return *target;
    return fail(
        tr("エージェントのターミナルには入力できません（tmux のペイン、GNU screen の"
           "ウィンドウ、リモート操作を有効にした kitty と WezTerm に入力できます）",
           "The agent's terminal does not take typed text (a tmux pane, a GNU screen "
           "window, and kitty or WezTerm with remote control do)"));
}

}  // namespace tinkerholt

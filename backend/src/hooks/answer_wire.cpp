/*
 * Turns Claude Code's PermissionRequest hook input into a PermissionAsk, carries it between hook
 * and app as single JSON lines, and turns the app's answer back into what the hook prints.
 * parse_permission_ask reads the input with a per-thread simdjson parser, builds the shown request
 * through request_of and one_line, and picks the "always" suggestion with always_of. ask_line and
 * parse_ask_line move the ask over the socket, and the receiving side cleans every text field
 * again. answer_line, parse_answer_line and decision_output close the exchange. The socket helpers
 * check the runtime folder, the socket file and the peer's uid before a connection is used, and
 * the busy and answer record lines are written and read back for the event log.
 */
#include "hooks/answer_wire.h"

#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "hooks/event.h"
#include "sys/text.h"

namespace tinkerholt::hooks {
namespace fs = std::filesystem;
namespace {

// Indexed by Answer's underlying value, so the order must match the enum (Allow, Deny, Always,
// Moot); answer_name and answer_named both depend on it.
constexpr std::array<std::string_view, 4> kAnswerNames = {"allow", "deny", "always", "moot"};
constexpr std::string_view kDenyMessage = "The user denied this in Tinkerholt.";

// The string at `key`, or an empty view when the key is missing or holds a non-string, so callers
// cannot tell absent from empty.
std::string_view string_in(simdjson::dom::object obj, std::string_view key) {
    std::string_view value;
    if (obj[key].get_string().get(value) != simdjson::SUCCESS) return {};
    return value;
}

// Characters that would change what the line shows rather than show
// themselves: C0 and C1 controls, line and paragraph separators, and the
// marks that reorder text (a command could otherwise read as another one).
bool hides_itself(uint32_t c) {
    // Besides C0 and C1, this covers ALM (U+061C), LRM and RLM, the embeddings and overrides
    // U+202A–U+202E, and the isolates U+2066–U+2069.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
           c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// One line of at most kMaxRequestChars characters: controls become spaces,
// the reordering marks a visible replacement character, the ends are
// trimmed and a longer text ends in an ellipsis. Reading its own output
// gives it back unchanged.
std::string one_line(std::string_view raw) {
    const std::string text = sys::lossy_utf8(raw);
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        // Each step advances by the length decode_utf8 reports for the character at `i`.
        const uint32_t c = sys::decode_utf8(text, i, len);
        // This test runs before hides_itself, so C0 controls, DEL and the two separators become
        // spaces, and only C1 controls and the bidi marks reach the replacement branch: a tab
        // becomes ' ', while U+202E becomes U+FFFD.
        if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
            shown += ' ';
        } else if (hides_itself(c)) {
            // U+FFFD in UTF-8, shown where the reordering mark was.
            shown += "\xEF\xBF\xBD";
        } else {
            shown.append(text, i, len);
        }
        i += len;
    }
    // Trimming comes after the replacements, so a text of only line breaks ends up empty.
    const std::string_view rest = sys::trim(shown);
    const std::string_view head = sys::utf8_prefix(rest, kMaxRequestChars);
    // A text that fits is returned as is. A longer one keeps one character fewer, so the ellipsis
    // brings it to exactly kMaxRequestChars: a 301-character command becomes 299 characters plus
    // "…".
    if (head.size() == rest.size()) return std::string(rest);
    return std::string(sys::utf8_prefix(rest, kMaxRequestChars - 1)) + "…";
}

// Picks the input field that names what the tool touches. For an unlisted tool, or when that field
// is missing, empty or blank, the cleaned tool name stands in. `has_input` guards every read of
// `input`, which is unset when the tool input was not an object.
std::string request_of(std::string_view tool, simdjson::dom::object input, bool has_input) {
    std::string_view key;
    if (tool == "Bash") {
        key = "command";
    } else if (tool == "Edit" || tool == "Write" || tool == "Read") {
        key = "file_path";
    } else if (tool == "WebFetch") {
        key = "url";
    }
    std::string text;
    if (has_input && !key.empty()) text = one_line(string_in(input, key));
    return text.empty() ? one_line(tool) : text;
}

// A rule of a suggestion in words: a Bash rule by its command pattern, any
// other by its tool and content ("WebFetch(domain:example.com)"), or the
// tool alone.
std::optional<std::string> rule_words(simdjson::dom::element rule) {
    simdjson::dom::object obj;
    if (rule.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    const std::string tool = clean_tool(string_in(obj, "toolName"));
    if (tool.empty()) return std::nullopt;
    std::string_view content;
    const auto found = obj["ruleContent"];
    // A missing ruleContent means the rule covers the whole tool. A present but non-string one
    // makes the rule unreadable, and always_of then drops the whole suggestion.
    if (found.error() == simdjson::NO_SUCH_FIELD) return tool;
    if (found.get_string().get(content) != simdjson::SUCCESS) return std::nullopt;
    if (tool == "Bash" && !content.empty()) return std::string(content);
    return content.empty() ? tool : tool + "(" + std::string(content) + ")";
}

// The first suggestion that saves allow rules to a settings file, with its
// rules in words and where they go; none when no suggestion does.
struct Always {
    std::string words;
    std::string scope;
    // The suggestion minified, handed back unchanged as the permission update in decision_output.
    std::string json;
};
std::optional<Always> always_of(simdjson::dom::object input) {
    simdjson::dom::array suggestions;
    if (input["permission_suggestions"].get_array().get(suggestions) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    for (simdjson::dom::element suggestion : suggestions) {
        simdjson::dom::object obj;
        if (suggestion.get_object().get(obj) != simdjson::SUCCESS) continue;
        if (string_in(obj, "type") != "addRules" || string_in(obj, "behavior") != "allow") {
            continue;
        }
        // Settings files only: a rule for this session alone, or for the
        // command line's own settings, is not an "always".
        const std::string_view where = string_in(obj, "destination");
        std::string scope;
        // Both local and project settings count as "project". Any other destination leaves `scope`
        // empty, and the suggestion is skipped.
        if (where == "localSettings" || where == "projectSettings") scope = "project";
        if (where == "userSettings") scope = "user";
        simdjson::dom::array rules;
        if (scope.empty() || obj["rules"].get_array().get(rules) != simdjson::SUCCESS ||
            rules.size() == 0) {
            continue;
        }
        std::string words;
        bool readable = true;
        // One unreadable rule spoils the whole suggestion, so the words never leave out a rule
        // that the suggestion would save.
        for (simdjson::dom::element rule : rules) {
            auto said = rule_words(rule);
            if (!said) readable = false;
            if (!readable) break;
            if (!words.empty()) words += ", ";
            words += *said;
        }
        std::string json = simdjson::minify(suggestion);
        words = one_line(words);
        // A suggestion that fails any check is skipped and the next one is tried. The size limit
        // applies to the minified text.
        if (!readable || words.empty() || json.size() > kMaxSuggestionBytes) continue;
        return Always{std::move(words), std::move(scope), std::move(json)};
    }
    return std::nullopt;
}

simdjson::dom::parser& parser() {
    // One parser per thread, reused across calls; objects parsed from it stay valid only until the
    // next parse on the same thread.
    thread_local simdjson::dom::parser p;
    return p;
}

std::string dump(const nlohmann::ordered_json& j) {
    // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing, so
    // dumping does not fail on odd bytes.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view answer_name(Answer a) { return kAnswerNames[static_cast<size_t>(a)]; }

std::optional<Answer> answer_named(std::string_view name) {
    for (size_t i = 0; i < kAnswerNames.size(); ++i) {
        if (kAnswerNames[i] == name) return static_cast<Answer>(i);
    }
    return std::nullopt;
}

bool is_answerable_tool(std::string_view tool) {
    return tool != "AskUserQuestion" && tool != "ExitPlanMode";
}

std::optional<PermissionAsk> parse_permission_ask(std::string_view hook_input,
                                                  std::string* suggestion) {
    simdjson::dom::object obj;
    if (parser().parse(hook_input.data(), hook_input.size(), true).get(obj) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    if (string_in(obj, "hook_event_name") != "PermissionRequest") return std::nullopt;
    PermissionAsk ask;
    const std::string_view id = string_in(obj, "session_id");
    if (!plausible_id(id)) return std::nullopt;
    ask.session_id = std::string(id);
    // The presence of agent_id, not its value, marks a subagent.
    if (obj["agent_id"].error() != simdjson::NO_SUCH_FIELD) {
        const std::string_view agent = string_in(obj, "agent_id");
        // An agent we cannot name is still a subagent: its dialog waits for us.
        ask.agent_id = plausible_id(agent) ? std::string(agent) : std::string("unknown");
    }
    ask.tool = clean_tool(string_in(obj, "tool_name"));
    // Claude Code asks its questions and shows its plans through this event
    // too; neither is answered by allowing or denying it.
    if (!is_answerable_tool(ask.tool)) return std::nullopt;
    simdjson::dom::object input;
    const bool has_input = obj["tool_input"].get_object().get(input) == simdjson::SUCCESS;
    ask.request = request_of(ask.tool, input, has_input);
    // Nothing to show, so nothing to answer: the terminal asks alone.
    if (ask.request.empty()) return std::nullopt;
    // Cleared before the search, so a reused string never keeps an earlier prompt's suggestion.
    if (suggestion) suggestion->clear();
    // Given the whole hook object, since permission_suggestions sits beside tool_input rather than
    // inside it.
    if (auto always = always_of(obj)) {
        ask.always = std::move(always->words);
        ask.always_scope = std::move(always->scope);
        if (suggestion) *suggestion = std::move(always->json);
    }
    return ask;
}

std::string request_text(std::string_view tool, std::string_view tool_input_json) {
    simdjson::dom::object input;
    // Malformed or non-object input leaves `has_input` false, and the tool name becomes the text.
    const bool has_input =
        parser().parse(tool_input_json.data(), tool_input_json.size(), true).get(input) ==
        simdjson::SUCCESS;
    return request_of(tool, input, has_input);
}

std::string ask_line(const PermissionAsk& ask) {
    // ordered_json keeps insertion order, so the line's field order is fixed.
    nlohmann::ordered_json j;
    j["session_id"] = ask.session_id;
    j["agent_id"] = ask.agent_id;
    j["tool"] = ask.tool;
    j["request"] = ask.request;
    j["always"] = ask.always;
    j["always_scope"] = ask.always_scope;
    return dump(j) + "\n";
}

std::optional<PermissionAsk> parse_ask_line(std::string_view line) {
    // Oversized lines are refused before parsing. With exceptions off, a parse failure yields a
    // discarded value, which the object test below rejects.
    if (line.size() > kMaxWireLine) return std::nullopt;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    for (const char* key : {"session_id", "agent_id", "tool", "request"}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
    }
    PermissionAsk ask;
    ask.session_id = j["session_id"].get<std::string>();
    ask.agent_id = j["agent_id"].get<std::string>();
    // Every text is cleaned again here, because the line comes from another process.
    ask.tool = clean_tool(j["tool"].get<std::string>());
    ask.request = one_line(j["request"].get<std::string>());
    if (!plausible_id(ask.session_id)) return std::nullopt;
    if (!ask.agent_id.empty() && !plausible_id(ask.agent_id)) return std::nullopt;
    // The same fallback request_of uses: the tool's name when the request is blank.
    if (ask.request.empty()) ask.request = one_line(ask.tool);
    if (ask.request.empty()) return std::nullopt;
    // A hook of an earlier release offers no "always".
    auto always = j.find("always");
    auto scope = j.find("always_scope");
    if (always != j.end() && always->is_string() && scope != j.end() && scope->is_string()) {
        ask.always = one_line(always->get<std::string>());
        ask.always_scope = scope->get<std::string>();
    }
    // An empty rule or an unknown scope clears both, so `always` and `always_scope` are either
    // both set or both empty.
    if (ask.always.empty() || (ask.always_scope != "project" && ask.always_scope != "user")) {
        ask.always.clear();
        ask.always_scope.clear();
    }
    return ask;
}

std::string answer_line(Answer a) {
    return "{\"answer\":\"" + std::string(answer_name(a)) + "\"}\n";
}

std::optional<Answer> parse_answer_line(std::string_view line) {
    for (Answer a : {Answer::Allow, Answer::Deny, Answer::Always, Answer::Moot}) {
        const std::string want = answer_line(a);
        // Compares with answer_line's output minus its newline, so extra spaces, other fields or a
        // different key order are refused.
        if (line == std::string_view(want).substr(0, want.size() - 1)) return a;
    }
    return std::nullopt;
}

std::string decision_output(Answer a, std::string_view suggestion) {
    // Moot prints nothing, which leaves the prompt to the terminal.
    if (a == Answer::Moot) return {};
    nlohmann::ordered_json decision;
    decision["behavior"] = a == Answer::Deny ? "deny" : "allow";
    if (a == Answer::Deny) decision["message"] = kDenyMessage;
    if (a == Answer::Always) {
        // Only the rule Claude Code itself offered, as it offered it.
        auto rule = nlohmann::ordered_json::parse(suggestion, nullptr, false);
        // Without a suggestion that parses to an object, Always prints nothing rather than falling
        // back to a plain allow.
        if (!rule.is_object()) return {};
        decision["updatedPermissions"] = nlohmann::ordered_json::array({std::move(rule)});
    }
    nlohmann::ordered_json out;
    out["hookSpecificOutput"]["hookEventName"] = "PermissionRequest";
    out["hookSpecificOutput"]["decision"] = decision;
    return dump(out);
}

std::chrono::milliseconds answer_wait(std::chrono::seconds entry_timeout, bool subagent) {
    // For example, a 120 s entry gives 118000 ms, and a subagent gets min(118000, 20000) = 20000
    // ms. A 1 s entry gives -1000 ms, so the hook does not wait.
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry_timeout) - kTimeoutMargin;
    if (subagent) wait = std::min(wait, kSubagentWait);
    return wait;
}

std::optional<fs::path> answers_dir() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value gives no folder.
    if (!base || base[0] != '/') return std::nullopt;
    return fs::path(base) / "tinkerholt";
}

fs::path answers_socket(const fs::path& dir) { return dir / "answers.sock"; }

bool socket_address(const fs::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // `>=` leaves room for the terminating NUL, which memcpy copies along with the path.
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return true;
}

std::optional<std::string> answers_dir_refusal(const fs::path& dir, uid_t uid) {
    struct stat st {};
    // lstat sees a symbolic link as itself instead of following it.
    if (::lstat(dir.c_str(), &st) != 0) return dir.string() + ": it does not exist";
    if (S_ISLNK(st.st_mode)) return dir.string() + ": it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return dir.string() + ": it is not a folder";
    if (st.st_uid != uid) return dir.string() + ": it belongs to another user";
    // Any group or other permission bit refuses: 0755 is refused, 0700 passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return dir.string() + ": other users may enter it (mode " + mode + ")";
    }
    return std::nullopt;
}

std::optional<uid_t> peer_uid(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the peer's credentials as they were at connect time; a short answer
    // counts as unknown.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return std::nullopt;
    }
    return cred.uid;
}

sys::UniqueFd connect_to_app(const fs::path& dir, uid_t app_uid) {
    // The folder is checked against the hook's own effective uid before the socket in it is looked
    // at.
    if (answers_dir_refusal(dir, ::geteuid())) return {};
    const fs::path path = answers_socket(dir);
    struct stat st {};
    // The path must be a socket file owned by us; a symbolic link fails S_ISSOCK under lstat.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        return {};
    }
    sockaddr_un addr{};
    if (!socket_address(path, addr)) return {};
    // Non-blocking, so connect fails at once instead of waiting when the listener's queue is full.
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return {};
    }
    // An unknown peer (nullopt) compares unequal to `app_uid` and is refused.
    if (peer_uid(fd.get()) != app_uid) return {};
    return fd;
}

std::optional<std::string> answer_source(std::string_view from) {
    for (std::string_view known : {"window", "notification", "browser", "village"}) {
        if (from == known) return std::string(from);
    }
    constexpr std::string_view kVillageOn = "village on ";
    if (!from.starts_with(kVillageOn)) return std::nullopt;
    const std::string_view host = from.substr(kVillageOn.size());
    // "village on build-01.lan" passes; "village on a b" or a 65-character host does not.
    const bool plain =
        !host.empty() && host.size() <= 64 && std::all_of(host.begin(), host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        });
    if (!plain) return std::nullopt;
    return std::string(from);
}

std::string busy_record_line(const BusyRecord& r) {
    // Written by hand; the "busy" key is what parse_busy_record looks for first.
    return "{\"ms\":" + std::to_string(r.ms) + ",\"busy\":" + std::to_string(r.waiting) + "}\n";
}

std::optional<BusyRecord> parse_busy_record(std::string_view line) {
    // A cheap substring test skips unrelated log lines before any JSON parse.
    if (line.find("\"busy\"") == std::string_view::npos) return std::nullopt;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto ms = j.find("ms");
    auto busy = j.find("busy");
    if (ms == j.end() || busy == j.end() || !ms->is_number_unsigned() ||
        !busy->is_number_unsigned()) {
        return std::nullopt;
    }
    return BusyRecord{ms->get<uint64_t>(), busy->get<uint64_t>()};
}

std::string answer_record_line(const AnswerRecord& r) {
    nlohmann::ordered_json j;
    j["ms"] = r.ms;
    j["answer"] = answer_name(r.answer);
    j["session_id"] = r.session_id;
    j["tool"] = r.tool;
    j["from"] = r.from;
    return dump(j) + "\n";
}

std::optional<AnswerRecord> parse_answer_record(std::string_view line) {
    if (line.find("\"answer\"") == std::string_view::npos) return std::nullopt;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto ms = j.find("ms");
    auto answer = text("answer");
    auto id = text("session_id");
    auto tool = text("tool");
    auto from = text("from");
    if (ms == j.end() || !ms->is_number_unsigned() || !answer || !id || !tool || !from) {
        return std::nullopt;
    }
    auto a = answer_named(*answer);
    // Moot is never recorded as an answer, so a moot record, an implausible session id or an
    // unknown source gives nothing.
    if (!a || *a == Answer::Moot || !plausible_id(*id)) return std::nullopt;
    if (!answer_source(*from)) return std::nullopt;
    return AnswerRecord{ms->get<uint64_t>(), *id, clean_tool(*tool), *a, *from};
}

}  // namespace tinkerholt::hooks

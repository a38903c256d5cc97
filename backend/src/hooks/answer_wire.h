#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.h"

namespace tinkerholt::hooks {

// Answering permission prompts from the village: what `tinkerholt hook` and
// the running app say to each other over a Unix socket in
// $XDG_RUNTIME_DIR/tinkerholt/. The hook passes the prompt as one line, the
// app answers with one line; either side may hang up at any time, and then
// the prompt stays with the terminal.

// The longest request text, in characters.
inline constexpr size_t kMaxRequestChars = 300;
// The longest line either side sends; a longer one is not ours.
inline constexpr size_t kMaxWireLine = 4096;
// How long a subagent's prompt is held at most: its terminal dialog appears
// only once the hook is done.
inline constexpr std::chrono::milliseconds kSubagentWait{20'000};
// Given back to Claude Code out of the entry's timeout, so the hook always
// ends on its own before Claude Code would stop it.
inline constexpr std::chrono::milliseconds kTimeoutMargin{2'000};
// The entry's timeout `hooks install --answers` writes when given none.
inline constexpr int kDefaultAnswerSeconds = 120;

// A permission prompt as the hook hands it over.
struct PermissionAsk {
    std::string session_id;
    std::string agent_id;  // the subagent that asks; "" for the main session
    std::string tool;
    std::string request;  // one line in words: the command, path or address
    // The rule that "always allow" saves, in words ("npm test *"), and where:
    // "project" (this project's settings) or "user" (the user's own); both
    // "" when Claude Code offers no such rule.
    std::string always = {};
    std::string always_scope = {};

    bool operator==(const PermissionAsk&) const = default;
};

// Always: allow, and save the rule Claude Code offered with the prompt.
enum class Answer { Allow, Deny, Always, Moot };

// "allow", "deny", "always", "moot"; and back (nothing for any other text).
std::string_view answer_name(Answer a);
std::optional<Answer> answer_named(std::string_view name);

// Whether Allow or Deny answers a permission prompt for `tool`: not for a
// question (AskUserQuestion) nor a plan (ExitPlanMode), which Claude Code
// also sends as permission prompts.
bool is_answerable_tool(std::string_view tool);

// The prompt in Claude Code's PermissionRequest input: nothing for any other
// event, input that is not a JSON object, an implausible id, a prompt with
// nothing to show (no tool name), or one that Allow and Deny do not answer.
// Of the suggestions Claude Code makes with it, the first that saves an
// allow rule to a settings file is its "always" (one that only changes this
// session's mode or folders is none); `suggestion`, when given, gets that
// suggestion's JSON text as it came, "" without one.
std::optional<PermissionAsk> parse_permission_ask(std::string_view hook_input,
                                                  std::string* suggestion = nullptr);

// The largest suggestion an "always" carries; a larger one is not offered.
inline constexpr size_t kMaxSuggestionBytes = 4096;

// What the request says in words, for a tool and its input (a JSON object's
// text): for Bash the command, for Edit, Write and Read the file's path, for
// WebFetch the address, otherwise the tool's name. One line of at most
// kMaxRequestChars characters, control characters made spaces.
std::string request_text(std::string_view tool, std::string_view tool_input_json);

// The hook's line to the app (newline included), and the app's reading of
// it: nothing unless every field is present, of its type and plausible.
std::string ask_line(const PermissionAsk& ask);
std::optional<PermissionAsk> parse_ask_line(std::string_view line);

// The app's line to the hook (newline included), and the hook's reading of
// it (without the newline): nothing for anything but an exact answer line.
std::string answer_line(Answer a);
std::optional<Answer> parse_answer_line(std::string_view line);

// What the hook prints for a decision, exactly; "" for Moot (nothing). Always
// allows with `suggestion` (the JSON text parse_permission_ask gave) as the
// permission update; without one it prints nothing either.
std::string decision_output(Answer a, std::string_view suggestion = {});

// How long the hook waits for an answer, counted from its start: the entry's
// timeout less kTimeoutMargin, and for a subagent at most kSubagentWait.
// Zero or less: it does not wait.
std::chrono::milliseconds answer_wait(std::chrono::seconds entry_timeout, bool subagent);

// $XDG_RUNTIME_DIR/tinkerholt when the variable holds an absolute path;
// nothing otherwise (then nobody answers).
std::optional<std::filesystem::path> answers_dir();
std::filesystem::path answers_socket(const std::filesystem::path& dir);

// The address of a Unix socket at `path`; false when the path is too long
// for one.
bool socket_address(const std::filesystem::path& path, sockaddr_un& addr);

// Why `dir` must not hold the socket: it is a link or not a folder, belongs
// to someone other than `uid`, or others may enter it. Nothing when it may.
std::optional<std::string> answers_dir_refusal(const std::filesystem::path& dir, uid_t uid);

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

// A connection to the app answering in `dir`, when one running as `app_uid`
// listens there now; none otherwise (the folder is not safe to use, there is
// no socket of ours, nobody listens, its queue is full, or the app runs as
// someone else). Never waits.
sys::UniqueFd connect_to_app(const std::filesystem::path& dir, uid_t app_uid);

// What an app says to a fallback answering on the socket (see AnswerRole)
// to have it hand the socket over, and the fallback's reply once it has let
// go; lines without their newline.
inline constexpr std::string_view kTakeLine = R"({"take":true})";
inline constexpr std::string_view kReleasedLine = R"({"released":true})";

// A hook turned away because `waiting` prompts were waiting already, as the
// event log records it (newline included), and the newest such record among
// log lines.
struct BusyRecord {
    uint64_t ms = 0;
    uint64_t waiting = 0;

    bool operator==(const BusyRecord&) const = default;
};
std::string busy_record_line(const BusyRecord& r);
std::optional<BusyRecord> parse_busy_record(std::string_view line);

// Where an answer was given, as the record keeps it: "window",
// "notification", "browser", "village", or "village on HOST" for another
// machine's village (HOST made of letters, digits, ".", "-" and "_", at most
// 64 of them); nothing for any other text.
std::optional<std::string> answer_source(std::string_view from);

// One answer as the event log records it (newline included), and the
// newest such record among log lines; "from" is an answer_source.
struct AnswerRecord {
    uint64_t ms = 0;
    std::string session_id;
    std::string tool;
    Answer answer = Answer::Deny;
    std::string from;

    bool operator==(const AnswerRecord&) const = default;
};
std::string answer_record_line(const AnswerRecord& r);
std::optional<AnswerRecord> parse_answer_record(std::string_view line);

}  // namespace tinkerholt::hooks

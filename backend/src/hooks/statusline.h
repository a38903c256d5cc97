#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/session.h"

namespace tinkerholt::hooks {

// One rate-limit window as Claude Code hands it to its status line.
struct RateWindow {
    double used_percentage = 0;
    uint64_t resets_at = 0;  // seconds since the epoch; 0 when not given

    bool operator==(const RateWindow&) const = default;
};

// What one status-line input says, as far as we use it.
struct StatusLineInput {
    std::string session_id;  // empty when missing or implausible
    std::string project;     // last component of the working folder
    // The context: tokens of the latest request (input and cache), the
    // window's size and the share Claude Code computed; each when given.
    std::optional<uint64_t> context_tokens;
    std::optional<uint64_t> context_limit;
    std::optional<double> context_percent;
    std::optional<RateWindow> five_hour;
    std::optional<RateWindow> seven_day;
};

// Reads the JSON object Claude Code writes to a status-line command's
// standard input (`session_id`, `cwd`, `workspace`, `context_window`,
// `rate_limits`; the rest is ignored). Nothing for text that is not a JSON
// object; missing or odd fields are left out.
std::optional<StatusLineInput> parse_status_line_input(std::string_view json);

// The one short line we print: project, context share, five-hour share,
// each when known ("webapp · ctx 42% used · 5h 17% used"); empty when none
// is.
std::string status_line_text(const StatusLineInput& in);

// What the status line says when its input tells nothing (not JSON, or
// nothing we show).
inline constexpr std::string_view kNothingKnownLine = "tinkerholt";

// The newest figures of one session, as kept in the state folder.
struct SessionFigures {
    uint64_t at_ms = 0;
    std::optional<uint64_t> context_tokens;
    std::optional<uint64_t> context_limit;

    bool operator==(const SessionFigures&) const = default;
};

// The newest rate limits any session was given (they are the account's).
struct RateFigures {
    uint64_t at_ms = 0;
    std::optional<RateWindow> five_hour;
    std::optional<RateWindow> seven_day;

    bool operator==(const RateFigures&) const = default;
};

struct StatusLineState {
    std::unordered_map<std::string, SessionFigures> sessions;
    std::optional<RateFigures> rates;

    bool operator==(const StatusLineState&) const = default;
};

// How much the state keeps: the newest sessions, none older than a day.
inline constexpr size_t kMaxStatusLineSessions = 64;
inline constexpr uint64_t kStatusLineKeepMs = 24 * 3600 * 1000;
inline constexpr size_t kMaxStatusLineFileBytes = 64 * 1024;

// The state file inside a state folder.
std::filesystem::path status_line_path(const std::filesystem::path& dir);

// The state kept in `dir`; nothing when there is none, or the file is not
// ours alone (another user's, writable by others, a link), too large or
// not what we write.
std::optional<StatusLineState> read_status_line_state(const std::filesystem::path& dir);

// The state with one input merged in at `now_ms`: the session's figures
// replaced, the rate limits replaced when the input has any, and only the
// newest kMaxStatusLineSessions sessions of the last day kept.
StatusLineState merge_status_line(StatusLineState state, const StatusLineInput& in,
                                  uint64_t now_ms);

// Merges one input into the state file in `dir` (folder 0700, file 0600,
// replaced as a whole, writers taking turns). Skips the write when nothing
// but the time changed since a recent one. False when it cannot write.
bool record_status_line(const std::filesystem::path& dir, const StatusLineInput& in,
                        uint64_t now_ms);

// How long and how much the user's own status-line command may take.
inline constexpr std::chrono::milliseconds kWrappedTimeLimit{5000};
inline constexpr size_t kWrappedOutputLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kStatusLinePatience{5000};

// `tinkerholt statusline [-- CMD ARGS…]`, run by Claude Code at every
// refresh of its status line: reads the input from `in_fd`, keeps the
// figures in the state folder `dir` (none: kept nowhere) and writes one
// line to `out_fd`. With `wrapped` (CMD and its arguments), runs that
// command with the same input, at most `time_limit` and kWrappedOutputLimit,
// ends whatever it left running, and writes its output instead when it
// succeeds with some; else our own line (kNothingKnownLine when the input
// tells nothing). Returns 0.
int run_statusline(int in_fd, int out_fd, const std::vector<std::string>& wrapped,
                   const std::optional<std::filesystem::path>& dir,
                   std::chrono::milliseconds patience = kStatusLinePatience,
                   std::chrono::milliseconds time_limit = kWrappedTimeLimit);

// Follows the state file for the fleet: the status line's context figures
// for sessions whose transcripts say less. Safe to share between threads.
class StatusLineFeed {
public:
    // Reads the state kept in `dir`; none: there is none.
    explicit StatusLineFeed(std::optional<std::filesystem::path> dir);

    // Applies the figures to a snapshot's sessions: a larger window than
    // the transcript shows, and both tokens and window while the figures
    // are newer than the session's last record. Reads the file again only
    // when it changed.
    void apply(std::vector<Session>& sessions);

private:
    std::optional<std::filesystem::path> m_dir;
    std::mutex m_mutex;
    // What the file was when last read: inode, size and modification time.
    struct Stamp {
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    } m_stamp;
    std::unordered_map<std::string, SessionFigures> m_sessions;
};

// Applies one session's figures (see StatusLineFeed::apply).
void apply_status_line_figures(Session& s, const SessionFigures& f);

}  // namespace tinkerholt::hooks

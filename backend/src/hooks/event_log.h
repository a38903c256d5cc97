#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/event.h"
#include "sys/fd.h"

namespace tinkerholt::hooks {

// The log is moved aside to "<log>.1" (replacing the one before) once it
// reaches this size, so it never holds more than twice this much.
inline constexpr uint64_t kRotateBytes = 1 << 20;

// $XDG_STATE_HOME/tinkerholt when that is an absolute path, else
// $HOME/.local/state/tinkerholt; nothing without either.
std::optional<std::filesystem::path> state_dir();

// Makes `dir` (and missing parents) a folder only its owner, who is us, can
// enter. False when it cannot, or when it is someone else's or a link.
bool ensure_state_dir(const std::filesystem::path& dir);

// The event log inside a state folder, and the rotated one beside it.
std::filesystem::path log_path(const std::filesystem::path& dir);
std::filesystem::path rotated_path(const std::filesystem::path& dir);

// Appends one line (a single write, so lines of concurrent hooks never mix)
// to the log in `dir`, creating the folder (0700) and the file (0600) as
// needed, and rotates the log once it is big enough. Never blocks on a
// lock; returns false, and writes nothing, when anything fails, or when the
// folder or the log belongs to someone else or is a symbolic link.
bool append_line(const std::filesystem::path& dir, std::string_view line);

// Why the log in `dir` is not used, in
// words: a folder or log that another user owns, that others may write, or
// that is a symbolic link. Nothing when it may be used, or is not there.
std::optional<std::string> log_refusal(const std::filesystem::path& dir);

// Follows the event log of one folder: every complete line exactly once,
// across rotations, from the start of the rotated log on the first read.
// A log (or folder) that another user owns, that others may write, or that
// is a symbolic link is not read.
class EventLogReader {
public:
    explicit EventLogReader(std::filesystem::path dir);

    // The events appended since the last call, in log order; malformed lines
    // are skipped.
    std::vector<HookEvent> read_new();

private:
    // Reads what is new in the open file into `out`.
    void drain(std::vector<HookEvent>& out);
    void close_file();

    std::filesystem::path m_dir;
    sys::UniqueFd m_fd;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    uint64_t m_offset = 0;
    std::string m_partial;  // an incomplete last line, kept for the next read
    bool m_started = false;
};

}  // namespace tinkerholt::hooks

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tinkerholt {

// What Claude Code itself says of one of its live processes: newer versions
// keep ~/.claude/sessions/<pid>.json while they run. The file is not
// documented and is read as untrusted input: every field checked, and a file
// that does not fit is not used.
struct RegistryEntry {
    uint32_t pid = 0;
    std::string session_id;
    std::string cwd;          // "" when not given
    std::string status;       // "busy", "idle" or "waiting"
    std::string waiting_for;  // Claude Code's words: "permission prompt", "input needed", ...
    // The session's name when the user gave it one (/rename), else "".
    std::string name;
    // Where it runs in tmux: "session:@window.%pane"; "" when not in tmux.
    std::string tmux;
    std::string proc_start;  // when the process started, as sys::process_start tells it
    uint64_t status_ms = 0;  // when the status last changed; 0 when not given

    bool operator==(const RegistryEntry&) const = default;
};

// The largest registry file read, and the most files read in one look.
inline constexpr size_t kMaxRegistryBytes = 64 << 10;
inline constexpr size_t kMaxRegistryFiles = 256;

// One registry file's text, for the process named by its file name.
// Nothing unless it is one JSON object naming that pid, a plausible session
// id, a known status and the process's start, with every other field it
// uses of the right type and size. A spare process (started ahead, serving
// no session yet) is none either.
std::optional<RegistryEntry> parse_registry_entry(std::string_view text, uint32_t pid);

// The pane id in a registry `tmux` field ("%3" of "main:@1.%3"); "" when
// there is none.
std::string_view registry_pane(std::string_view tmux);

// Claude Code's registry folder under a home folder.
std::filesystem::path registry_dir(const std::filesystem::path& home);

// The live processes of one registry folder. A file counts only while its
// process runs and started when the file says (a pid used again by another
// program is not it); every look reads the folder afresh.
class SessionRegistry {
public:
    using StartOf = std::function<std::optional<std::string>(uint32_t pid)>;
    // `start_of` tells when a running process started; none: sys::process_start.
    explicit SessionRegistry(std::filesystem::path dir, StartOf start_of = {});

    // The entries of live processes, in no particular order. Empty when the
    // folder is missing (Claude Code without a registry).
    std::vector<RegistryEntry> live() const;

private:
    std::filesystem::path m_dir;
    StartOf m_start_of;
};

}  // namespace tinkerholt

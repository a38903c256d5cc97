#include "hooks/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fd.h"
#include "sys/setting.h"

namespace tinkerholt::hooks {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kFileMode = 0600;
constexpr size_t kReadChunk = 64 * 1024;

bool trusted_file(const struct stat& st) { return !sys::write_distrust(st); }

}  // namespace

std::optional<fs::path> state_dir() {
    auto base = sys::xdg_dir("XDG_STATE_HOME", fs::path(".local") / "state");
    if (!base) return std::nullopt;
    return *base / "tinkerholt";
}

fs::path log_path(const fs::path& dir) { return dir / "events.jsonl"; }
fs::path rotated_path(const fs::path& dir) { return dir / "events.jsonl.1"; }

std::optional<std::string> log_refusal(const fs::path& dir) {
    if (auto why = sys::private_dir_distrust(dir)) return why;
    struct stat st {};
    const fs::path log = log_path(dir);
    if (::lstat(log.c_str(), &st) != 0) return std::nullopt;
    if (auto why = sys::write_distrust(st)) return log.string() + ": " + *why;
    return std::nullopt;
}

bool ensure_state_dir(const fs::path& dir) { return sys::ensure_private_dir(dir); }

bool append_line(const fs::path& dir, std::string_view line) {
    if (!ensure_state_dir(dir)) return false;
    const fs::path path = log_path(dir);
    // Non-blocking: a FIFO planted in its place must not hold us up.
    sys::UniqueFd fd(::open(path.c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            kFileMode));
    if (!fd) return false;
    struct stat st {};
    bool ok = ::fstat(fd.get(), &st) == 0 && trusted_file(st) &&
              ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (ok && static_cast<uint64_t>(st.st_size) + line.size() >= kRotateBytes &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // Only the hook that holds the lock rotates, and only if the path
        // still names the file it wrote to (another hook may have rotated it).
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino &&
            now.st_dev == st.st_dev) {
            ::rename(path.c_str(), rotated_path(dir).c_str());
        }
        ::flock(fd.get(), LOCK_UN);
    }
    return ok;
}

EventLogReader::EventLogReader(fs::path dir) : m_dir(std::move(dir)) {}

void EventLogReader::close_file() {
    m_fd.reset();
    m_offset = 0;
    m_partial.clear();
}

void EventLogReader::drain(std::vector<HookEvent>& out) {
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0) return;
    if (static_cast<uint64_t>(st.st_size) < m_offset) {
        // Cut short behind our back: read it again from its start.
        m_offset = 0;
        m_partial.clear();
    }
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = ::pread(m_fd.get(), buf, sizeof buf, static_cast<off_t>(m_offset));
        if (n <= 0) break;
        m_offset += static_cast<uint64_t>(n);
        std::string_view chunk(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
            std::string_view line = chunk.substr(0, nl);
            if (!m_partial.empty()) {
                m_partial.append(line);
                line = m_partial;
            }
            if (auto e = parse_event_line(line)) out.push_back(std::move(*e));
            m_partial.clear();
            chunk.remove_prefix(nl + 1);
        }
        // A line is never longer than a few hundred bytes; a run without a
        // newline this long is not ours and is dropped.
        if (m_partial.size() + chunk.size() > kReadChunk) {
            m_partial.clear();
        } else {
            m_partial.append(chunk);
        }
    }
}

std::vector<HookEvent> EventLogReader::read_new() {
    std::vector<HookEvent> out;
    struct stat dir_st {};
    if (::lstat(m_dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) ||
        dir_st.st_uid != ::geteuid()) {
        return out;
    }
    auto open_trusted = [](const fs::path& p, struct stat& st) {
        sys::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd && (::fstat(fd.get(), &st) != 0 || !trusted_file(st))) fd.reset();
        return fd;
    };

    if (!m_started) {
        // First look: whatever the rotated log still holds comes first.
        m_started = true;
        struct stat st {};
        if (sys::UniqueFd fd = open_trusted(rotated_path(m_dir), st)) {
            m_fd = std::move(fd);
            m_dev = st.st_dev;
            m_ino = st.st_ino;
            drain(out);
            close_file();
        }
    }
    // The file we follow first, to its end: after a rotation it is the
    // rotated log, still open under its old identity.
    if (m_fd) drain(out);

    struct stat st {};
    if (::lstat(log_path(m_dir).c_str(), &st) != 0) return out;
    if (m_fd && st.st_dev == m_dev && st.st_ino == m_ino) return out;
    close_file();
    sys::UniqueFd fd = open_trusted(log_path(m_dir), st);
    if (!fd) return out;
    m_fd = std::move(fd);
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    drain(out);
    return out;
}

}  // namespace tinkerholt::hooks

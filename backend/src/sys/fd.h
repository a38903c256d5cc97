#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/result.h"

namespace tinkerholt::sys {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and tells whether the close succeeded (for a file just
    // written, a failed close can mean its data never arrived). False when
    // nothing was open.
    bool close() { return m_fd >= 0 && ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd = -1;
};

// A limit that refuses no file: for /proc files, which report no size and
// are as long as the process made them.
inline constexpr size_t kAnySize = SIZE_MAX - 1;

// How read_small_file reads, and what it found out.
struct SmallFileRead {
    size_t limit = 1 << 20;  // a larger file is refused
    // Refuse a file that grows while it is read. The storage is then sized
    // once from the file's size and never moved, so no copy of the bytes is
    // left behind in freed memory (for secrets).
    bool fixed_size = false;
    bool opened = false;  // out: the path could be opened
    mode_t mode = 0;      // out: the file's mode, once opened
    // out: why the read failed: the errno of a failed open or read, EFBIG
    // past the limit, EINVAL for something that is not a regular file.
    int error = 0;
};

// Reads the whole of a small regular file into `out` (its storage reused),
// `path` taken relative to `dir_fd` (AT_FDCWD: the working folder). False
// when it cannot be opened, is not a regular file (a FIFO never blocks the
// caller: it is opened without waiting for a writer), is larger than the
// limit, or a read fails; `out` then holds no more than part of the file.
bool read_small_file(int dir_fd, const char* path, std::string& out, SmallFileRead& how);

// The whole content of a small regular file, at most `limit` bytes; nothing
// when it cannot be read as above.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           size_t limit = 1 << 20);

// Writes all of `text` to `fd`, going on after short writes and signals.
bool write_all(int fd, std::string_view text);

// Replaces `target` with `text` as one step: written to a hidden file beside
// it, given `mode` (and, when running as root, `owner`), flushed to disk and
// renamed over it, so a reader never sees half of it. The reason, in the
// system's words, when it cannot; the target is then untouched.
Result<void> replace_file(const std::filesystem::path& target, std::string_view text, mode_t mode,
                          std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

// Makes `dir` (and missing parents) a folder only its owner, who is us, can
// enter (0700). False when it cannot, or when it is someone else's or a link.
bool ensure_private_dir(const std::filesystem::path& dir);

// Why a folder of ours for private files is not to be used, in words
// naming it: a symbolic link, not a folder, or another user's. Nothing when
// it may be used, or is not there.
std::optional<std::string> private_dir_distrust(const std::filesystem::path& dir);

// The first `size` bytes of the file open at `fd` (fewer when it ends
// before), read from its start.
std::string read_from_start(int fd, size_t size);

// Why a file of ours that others must not change is not to be believed: a
// symbolic link, not a regular file, another user's, or writable by others;
// in words. Nothing when it may be used.
std::optional<std::string> write_distrust(const struct stat& st);

}  // namespace tinkerholt::sys

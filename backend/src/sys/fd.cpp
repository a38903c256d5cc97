#include "sys/fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tinkerholt::sys {

bool read_small_file(int dir_fd, const char* path, std::string& out, SmallFileRead& how) {
    out.clear();
    how.opened = false;
    how.error = 0;
    auto fail = [&](int error) {
        how.error = error;
        return false;
    };
    UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(errno);
    how.opened = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    how.mode = st.st_mode;
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > how.limit) return fail(EFBIG);
    // One spare byte tells a file that grew since fstat from one that did
    // not. Files under /proc report no size and are read in pages.
    const size_t most = how.limit == SIZE_MAX ? SIZE_MAX : how.limit + 1;
    out.resize(std::min(most, size > 0 || how.fixed_size ? size + 1 : size_t{4096}));
    size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            if (how.fixed_size || out.size() >= most) return fail(EFBIG);
            out.resize(std::min(most, out.size() * 2));
        }
        ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            out.resize(filled);
            return fail(error);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled > how.limit) return fail(EFBIG);
    out.resize(filled);
    return true;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit) {
    std::string text;
    SmallFileRead how;
    how.limit = limit;
    if (!read_small_file(AT_FDCWD, path.c_str(), text, how)) return std::nullopt;
    return text;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view text, mode_t mode,
                          std::optional<std::pair<uid_t, gid_t>> owner) {
    // A hidden name beside the target, so the rename stays in one folder.
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string tmpl = target.parent_path() / name;
    UniqueFd fd(::mkstemp(tmpl.data()));
    if (!fd) return fail(std::strerror(errno));
    bool ok = write_all(fd.get(), text) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    int saved = ok ? 0 : errno;
    if (ok && owner && ::geteuid() == 0) (void)::fchown(fd.get(), owner->first, owner->second);
    if (!fd.close() && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmpl.c_str(), target.c_str()) == 0) return {};
    if (ok) saved = errno;
    ::unlink(tmpl.c_str());
    return fail(std::strerror(saved ? saved : EIO));
}

namespace {

constexpr mode_t kPrivateDirMode = 0700;

// A folder we may keep private files in: ours, a real folder, closed to
// others (made so if it is ours and was not).
bool own_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), kPrivateDirMode) != 0) return false;
    return true;
}

// mkdir -p, new folders closed to others.
bool make_dirs(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), kPrivateDirMode) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return false;
    if (!make_dirs(dir.parent_path())) return false;
    return ::mkdir(dir.c_str(), kPrivateDirMode) == 0 || errno == EEXIST;
}

}  // namespace

bool ensure_private_dir(const std::filesystem::path& dir) {
    return own_dir(dir) || (make_dirs(dir) && own_dir(dir));
}

std::optional<std::string> private_dir_distrust(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return dir.string() + ": it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return dir.string() + ": it is not a folder";
    if (st.st_uid != ::geteuid()) return dir.string() + ": it belongs to another user";
    return std::nullopt;
}

std::string read_from_start(int fd, size_t size) {
    std::string text(size, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

std::optional<std::string> write_distrust(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("other users may write it (mode ") + mode + ")";
    }
    return std::nullopt;
}

}  // namespace tinkerholt::sys

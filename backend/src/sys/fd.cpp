#include "sys/fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace tinkerholt::sys

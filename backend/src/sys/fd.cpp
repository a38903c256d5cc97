#include "sys/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tinkerholt::sys {

std::optional<std::string> read_small_file(const std::filesystem::path& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        if (text.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace tinkerholt::sys

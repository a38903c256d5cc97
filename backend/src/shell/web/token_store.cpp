#include "shell/web/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hooks/event_log.h"
#include "shell/web/rules.h"
#include "sys/fd.h"

namespace tinkerholt::web {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMinToken = 32;
constexpr size_t kMaxToken = 256;

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why `st` is not something only we may use, or nothing.
std::string distrust(const struct stat& st, bool folder) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "it is not a folder" : "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if (!folder && (st.st_mode & 077) != 0)
        return "other users may read or write it (mode " + mode_text(st.st_mode) + ")";
    return {};
}

// A token as the start line and the cookie carry it: printable, no spaces.
bool looks_like_token(const std::string& text) {
    if (text.size() < kMinToken || text.size() > kMaxToken) return false;
    for (char c : text) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

Result<std::string> store_new(const fs::path& file) {
    std::string token = random_hex_token();
    if (token.empty()) return fail("cannot read the system's random source for a token");
    if (auto written = sys::replace_file(file, token + "\n", 0600); !written)
        return fail("cannot keep the token in " + file.string() + ": " + written.error());
    return token;
}

}  // namespace

fs::path token_path(const fs::path& state_dir) { return state_dir / "serve-token"; }

Result<std::string> kept_token(const fs::path& state_dir, TokenRenewal renewal) {
    struct stat st {};
    if (!hooks::ensure_state_dir(state_dir)) {
        std::string why =
            ::lstat(state_dir.c_str(), &st) == 0 ? distrust(st, true) : std::strerror(errno);
        if (why.empty()) why = "it cannot be closed to other users";
        return fail(state_dir.string() + ": " + why);
    }
    const fs::path file = token_path(state_dir);
    if (renewal == TokenRenewal::Renew) return store_new(file);

    // Never blocks on a FIFO and never follows a link planted in its place.
    sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return store_new(file);
        if (errno == ELOOP) return fail(file.string() + ": it is a symbolic link");
        return fail(file.string() + ": " + std::strerror(errno));
    }
    if (::fstat(fd.get(), &st) != 0) return fail(file.string() + ": " + std::strerror(errno));
    if (std::string why = distrust(st, false); !why.empty())
        return fail(file.string() + ": " + why);

    // A token and its line end; anything longer is not one of ours.
    std::string text(kMaxToken + 3, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    text.resize(filled);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!looks_like_token(text)) return store_new(file);
    return text;
}

}  // namespace tinkerholt::web

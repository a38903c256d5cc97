#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "usage/diag.h"
#include "usage/token_source.h"

namespace tinkerholt {
namespace {

// A credentials document is a few kilobytes; a larger file is not one.
constexpr off_t kMaxDocumentBytes = 1024 * 1024;

std::atomic<bool> g_warned_mode{false};

// Reads the whole file straight into secret storage sized up front, so no
// reallocation leaves a copy behind. Refuses anything but a regular file
// (a FIFO would block) and anything too large.
bool read_document(const std::filesystem::path& path, sys::Secret& out, mode_t& mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxDocumentBytes) {
        return false;
    }
    mode = st.st_mode;
    std::string& buf = out.buffer();
    // One spare byte tells a file that grew since fstat from one that did not.
    const size_t capacity = static_cast<size_t>(st.st_size) + 1;
    buf.resize(capacity);
    size_t filled = 0;
    while (filled < capacity) {
        ssize_t n = ::read(fd, buf.data() + filled, capacity - filled);
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled == capacity) {
        out.clear();  // changed while being read
        return false;
    }
    buf.resize(filled);
    return true;
}

class FileTokenSource final : public TokenSource {
public:
    explicit FileTokenSource(std::filesystem::path path) : m_path(std::move(path)) {}

    TokenResult access_token() const override {
        sys::Secret document;
        mode_t mode = 0;
        bool ok = !m_path.empty() && read_document(m_path, document, mode);
        usage_log(std::string("credentials file: status=") + (ok ? "true" : "false") +
                  " bytes=" + std::to_string(document.value().size()));
        if (!ok) {
            TokenResult r;
            r.error = no_credentials_file_text();
            return r;
        }
        if ((mode & (S_IRGRP | S_IROTH)) && !g_warned_mode.exchange(true)) {
            usage_log("warning: " + m_path.string() +
                      " can be read by other users; chmod 600 it to keep the sign-in private");
        }
        return token_from_document(document.view(), "credentials");
    }

private:
    std::filesystem::path m_path;
};

}  // namespace

void reset_mode_warning_for_testing() { g_warned_mode = false; }

std::unique_ptr<TokenSource> make_file_token_source(std::filesystem::path path) {
    return std::make_unique<FileTokenSource>(std::move(path));
}

}  // namespace tinkerholt

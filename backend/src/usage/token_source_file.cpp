#include <sys/stat.h>

#include <atomic>

#include "sys/fd.h"
#include "usage/diag.h"
#include "usage/failure.h"
#include "usage/token_source.h"

namespace tinkerholt {
namespace {

// A credentials document is a few kilobytes; a larger file is not one.
constexpr size_t kMaxDocumentBytes = 1024 * 1024;

std::atomic<bool> g_warned_mode{false};

// Reads the whole file straight into secret storage sized up front, so no
// reallocation leaves a copy behind; a file that grows while being read is
// refused.
bool read_document(const std::filesystem::path& path, sys::Secret& out, mode_t& mode) {
    sys::SmallFileRead how;
    how.limit = kMaxDocumentBytes;
    how.fixed_size = true;
    if (!sys::read_small_file(AT_FDCWD, path.c_str(), out.buffer(), how)) {
        out.clear();
        return false;
    }
    mode = how.mode;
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
            r.code = usage_failure::kNoCredentials;
            r.detail = m_path.string();
            return r;
        }
        if ((mode & (S_IRGRP | S_IROTH)) && !g_warned_mode.exchange(true)) {
            usage_warn("warning: " + m_path.string() +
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

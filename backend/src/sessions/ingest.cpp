#include "sessions/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "sessions/record.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr std::string_view kExcludedSuffix = "--claude-mem-observer-sessions";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::optional<std::filesystem::path> projects_root() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / ".claude" / "projects";
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!sys::trim(line).empty()) lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

bool is_transcript_path(const std::filesystem::path& path) { return path.extension() == ".jsonl"; }

bool is_excluded_dir_name(const std::filesystem::path& name) {
    const std::string& text = name.native();
    return text.size() >= kExcludedSuffix.size() && text.ends_with(kExcludedSuffix) &&
           sys::is_valid_utf8(text);
}

bool is_under_excluded_dir(const std::filesystem::path& path) {
    for (const auto& comp : path) {
        if (is_excluded_dir_name(comp)) return true;
    }
    return false;
}

std::optional<std::string> read_from(const std::filesystem::path& path, uint64_t offset,
                                     std::optional<uint64_t> limit) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (limit) {
        out.reserve(*limit);
    } else if (::fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > offset) {
        out.reserve(static_cast<uint64_t>(st.st_size) - offset);
    }
    char buf[1 << 16];
    uint64_t pos = offset;
    while (!limit || out.size() < *limit) {
        size_t want = sizeof buf;
        if (limit) want = std::min<uint64_t>(want, *limit - out.size());
        ssize_t n = ::pread(file.fd, buf, want, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        pos += static_cast<uint64_t>(n);
    }
    return out;
}

namespace {

// One incremental read of a file that no other thread is ingesting.
void ingest_once(const StoreHandle& store, const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return;

    uint64_t offset = 0;
    {
        std::lock_guard lock(store->mutex);
        auto it = store->offsets.find(path);
        if (it != store->offsets.end()) {
            if (size < it->second) {
                it->second = 0;  // truncated or replaced: read it again from the start
            }
            offset = it->second;
        }
    }
    if (offset >= size) return;

    auto text = read_from(path, offset);
    if (!text) return;
    // Only whole lines are consumed; an unfinished last line is read again,
    // whole, once its LF is there. Bytes that are not UTF-8 fail the line's
    // own parse, so one bad line cannot hold back the rest of the file.
    size_t last_lf = text->rfind('\n');
    if (last_lf == std::string::npos) return;
    std::string_view kept(text->data(), last_lf + 1);

    std::lock_guard lock(store->mutex);
    // A purge may have dropped the path while we read; its fresh record
    // starts from 0 on a later call, not from bytes read for the old one.
    auto it = store->offsets.find(path);
    const uint64_t current = it == store->offsets.end() ? 0 : it->second;
    if (current != offset) return;
    auto [entry, created] = store->sessions.try_emplace(path);
    if (created) entry->second = new_session_for(path);
    Session& session = entry->second;
    for (std::string_view line : split_lines(kept)) apply_line(session, line);
    store->offsets[path] = offset + kept.size();
}

}  // namespace

void ingest(const StoreHandle& store, const std::filesystem::path& path) {
    if (!is_transcript_path(path) || is_under_excluded_dir(path)) return;
    // Ingests of one file must not overlap: besides applying the same bytes
    // twice, a size measured before another thread's read could look like a
    // truncation and replay the whole file. A second caller leaves a note
    // for the thread already at work, which reads once more before leaving,
    // so the caller's new bytes are not missed.
    {
        std::lock_guard lock(store->mutex);
        auto [it, first] = store->ingesting.try_emplace(path, false);
        if (!first) {
            it->second = true;
            return;
        }
    }
    struct Release {
        const StoreHandle& store;
        const std::filesystem::path& path;
        bool done = false;
        ~Release() {
            if (done) return;
            std::lock_guard lock(store->mutex);
            store->ingesting.erase(path);
        }
    } release{store, path};
    for (;;) {
        ingest_once(store, path);
        std::lock_guard lock(store->mutex);
        auto it = store->ingesting.find(path);
        if (!it->second) {
            // Leaving in the same lock section as the last look, so a note
            // left after it finds no thread at work and starts its own read.
            store->ingesting.erase(it);
            release.done = true;
            return;
        }
        it->second = false;
    }
}

}  // namespace tinkerholt

#include "sessions/seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "sessions/ingest.h"
#include "sessions/record.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace tinkerholt {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kSeedWindowMs = 43'200'000;
constexpr uint64_t kLargeFileBytes = 20'971'520;
constexpr uint64_t kTailBytes = 131'072;

struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

void collect(const fs::path& dir, std::vector<fs::path>& out, std::set<FileId>& ancestors) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    FileId id{st.st_dev, st.st_ino};
    if (!ancestors.insert(id).second) return;  // a link back up: already being walked
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code entry_ec;
        if (it->is_directory(entry_ec)) {
            if (!is_excluded_dir_name(path.filename())) collect(path, out, ancestors);
        } else if (is_transcript_path(path)) {
            out.push_back(path);
        }
    }
    ancestors.erase(id);
}

// Modification time in ms since 1970 (0 for earlier times).
uint64_t mtime_ms(const struct stat& st) {
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<struct stat> stat_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::string utf8_name(const fs::path& path) {
    std::string name = path.filename().native();
    return sys::is_valid_utf8(name) ? name : std::string();
}

// Reads one file for the seed and applies its records. Only the bytes up to
// the size measured beforehand are read, so records appended meanwhile are
// left to `ingest`; the stored offset is where the applied text ends.
void seed_file(const StoreHandle& store, const fs::path& path, uint64_t size, PaddedText& buffer) {
    const uint64_t start = size > kLargeFileBytes ? size - kTailBytes : 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    LineReader reader(fd, start, size - start, buffer, size);
    const uint64_t now = sys::now_ms();
    // The tail of a large file most likely begins inside a line.
    bool skip_first = start > 0;
    uint64_t pos = start;
    // Applies the lines of `text` (plus a last record without LF) and
    // stores the offset where they end; nothing else touches the store yet.
    auto apply = [&](std::string_view text, std::string_view last, uint64_t end) {
        std::lock_guard lock(store->mutex);
        auto [entry, created] = store->sessions.try_emplace(path);
        if (created) entry->second = new_session_for(path);
        Session& session = entry->second;
        for_each_line(text, [&](std::string_view line) { apply_line(session, buffer, line, now); });
        if (!last.empty()) apply_line(session, buffer, last, now);
        store->offsets[path] = end;
    };
    for (;;) {
        auto block = reader.next();
        if (!block) return;  // what was applied stays, with its offset
        if (block->empty()) break;
        std::string_view text = *block;
        if (skip_first) {
            text.remove_prefix(text.find('\n') + 1);
            skip_first = false;
        }
        pos += block->size();
        apply(text, {}, pos);
    }
    // A last line without LF is applied when it is a whole record; a cut one
    // (still being written) is left, with the offset before it, for `ingest`.
    // With no LF at all in a tail, nothing in it can be trusted as whole.
    std::string_view tail = reader.rest();
    if (skip_first) {
        apply({}, {}, pos + tail.size());
        return;
    }
    const bool tail_done = !sys::trim(tail).empty() && is_complete_json(tail);
    apply({}, tail_done ? tail : std::string_view{}, tail_done ? pos + tail.size() : pos);
}

struct DirEntryTime {
    fs::path path;
    uint64_t mtime = 0;
};

void sort_newest_first(std::vector<DirEntryTime>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
}

}  // namespace

void collect_jsonl(const fs::path& dir, std::vector<fs::path>& out) {
    std::set<FileId> ancestors;
    collect(dir, out, ancestors);
}

std::string project_dir_name(std::string_view cwd) {
    std::string out;
    out.reserve(cwd.size());
    for (size_t i = 0; i < cwd.size();) {
        unsigned char c = static_cast<unsigned char>(cwd[i]);
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        out.push_back('-');
        // One "-" per character: skip the continuation bytes of a multi-byte one.
        ++i;
        if (c >= 0xC0) {
            while (i < cwd.size() && (static_cast<unsigned char>(cwd[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

void seed(const StoreHandle& store, const fs::path& root) {
    const uint64_t now = sys::now_ms();
    seed(store, root, live_claude(), now);
}

void seed(const StoreHandle& store, const fs::path& root, const LiveClaude& live, uint64_t now_ms) {
    std::vector<fs::path> files;
    collect_jsonl(root, files);

    std::unordered_map<std::string, uint32_t> live_dirs;
    for (const auto& [cwd, count] : live.cwd_counts) live_dirs[project_dir_name(cwd)] = count;

    std::unordered_set<fs::path, PathHash> forced;
    if (!live_dirs.empty()) {
        std::unordered_map<std::string, std::vector<DirEntryTime>> groups;
        for (const auto& path : files) {
            std::string dir = utf8_name(path.parent_path());
            if (dir.empty() || !live_dirs.contains(dir)) continue;
            auto st = stat_of(path);
            groups[dir].push_back({path, st ? mtime_ms(*st) : 0});
        }
        for (auto& [dir, group] : groups) {
            sort_newest_first(group);
            const size_t n = std::min<size_t>(live_dirs[dir], group.size());
            for (size_t i = 0; i < n; ++i) forced.insert(group[i].path);
        }
    }

    PaddedText buffer;  // one buffer for all files
    for (const auto& path : files) {
        auto st = stat_of(path);
        if (!st) continue;
        const uint64_t mtime = mtime_ms(*st);
        const uint64_t age = mtime > now_ms ? 0 : now_ms - mtime;
        if (age > kSeedWindowMs && !forced.contains(path)) continue;
        seed_file(store, path, static_cast<uint64_t>(st->st_size), buffer);
    }
}

void rescan(const StoreHandle& store, const fs::path& root, uint64_t now_ms) {
    std::vector<fs::path> files;
    collect_jsonl(root, files);
    for (const auto& path : files) {
        bool followed;
        {
            std::lock_guard lock(store->mutex);
            followed = store->offsets.contains(path);
        }
        if (!followed) {
            auto st = stat_of(path);
            if (!st) continue;
            const uint64_t mtime = mtime_ms(*st);
            if (mtime <= now_ms && now_ms - mtime > kSeedWindowMs) continue;
        }
        ingest(store, path);
    }
}

void reseed_live_dirs(const StoreHandle& store, const LiveClaude& live) {
    reseed_live_dirs(store, live, projects_root());
}

void reseed_live_dirs(const StoreHandle& store, const LiveClaude& live,
                      const std::optional<fs::path>& root) {
    if (!root) return;
    for (const auto& [cwd, count] : live.cwd_counts) {
        const fs::path dir = *root / project_dir_name(cwd);
        std::vector<DirEntryTime> entries;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!is_transcript_path(it->path())) continue;
            auto st = stat_of(it->path());
            entries.push_back({it->path(), st ? mtime_ms(*st) : 0});
        }
        sort_newest_first(entries);
        const size_t n = std::min<size_t>(count, entries.size());
        for (size_t i = 0; i < n; ++i) {
            ingest(store, entries[i].path);
            std::lock_guard lock(store->mutex);
            auto found = store->sessions.find(entries[i].path);
            if (found == store->sessions.end()) continue;
            Session& s = found->second;
            if (s.is_subagent || !s.cwd.empty()) continue;
            s.cwd = cwd;
            if (s.project.empty()) s.project = project_name_of(cwd);
        }
    }
}

}  // namespace tinkerholt

#include "sessions/seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "sessions/ingest.h"
#include "sessions/record.h"
#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/text.h"
#include "sys/walk.h"

namespace tinkerholt {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kSeedWindowMs = 43'200'000;
constexpr uint64_t kLargeFileBytes = 20'971'520;
constexpr uint64_t kTailBytes = 131'072;
// How far back the tail may grow to hold one whole record.
constexpr uint64_t kMaxTailBytes = 16 * 1024 * 1024;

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

// Reads exactly `n` bytes at `at`.
bool read_at(int fd, char* out, size_t n, uint64_t at) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The smallest tail, 128 KiB doubled, that reaches `need` bytes back.
uint64_t tail_reaching(uint64_t need) {
    uint64_t tail = kTailBytes;
    while (tail < need && tail < kMaxTailBytes) tail *= 2;
    return tail;
}

// How much of a large file the seed reads: the last 128 KiB, doubled until
// the tail holds a whole record after its first (most likely cut) line, so a
// last record longer than 128 KiB (a pasted screenshot, a big tool result)
// does not leave the session without a state. At most 16 MiB; a file with
// no whole record even in that much is read from its last 128 KiB, as before.
uint64_t tail_bytes(int fd, uint64_t size) {
    // Looks back from the end for the line feed before the last whole
    // record; a last line without a line feed is whole only as complete JSON.
    const uint64_t floor = size > kMaxTailBytes ? size - kMaxTailBytes : 0;
    std::vector<char> chunk(64 * 1024);
    bool last_line = true;  // still in the text after the last line feed
    bool content = false;   // non-blank bytes since the line feed looked back from
    for (uint64_t end = size; end > floor;) {
        const uint64_t begin =
            std::max<uint64_t>(floor, end - std::min<uint64_t>(end, chunk.size()));
        const size_t want = static_cast<size_t>(end - begin);
        if (!read_at(fd, chunk.data(), want, begin)) return kTailBytes;
        for (size_t i = want; i-- > 0;) {
            if (chunk[i] != '\n') {
                content = content || !blank_byte(chunk[i]);
                continue;
            }
            const uint64_t lf = begin + i;
            if (content && !last_line) return tail_reaching(size - lf);
            if (content) {
                std::string rest(static_cast<size_t>(size - lf - 1), '\0');
                if (read_at(fd, rest.data(), rest.size(), lf + 1) && is_complete_json(rest)) {
                    return tail_reaching(size - lf);
                }
            }
            last_line = false;
            content = false;
        }
        end = begin;
    }
    return kTailBytes;
}

// The title the first block of a large file gives, as if the file had been
// read from its start (its first prompt, or a generated title there): the
// tail alone most often holds neither. Empty when the block gives none.
std::string head_title(int fd, uint64_t size, uint64_t now) {
    std::string head(static_cast<size_t>(std::min(size, kTailBytes)), '\0');
    if (!read_at(fd, head.data(), head.size(), 0)) return {};
    const size_t last_lf = head.rfind('\n');
    if (last_lf == std::string::npos) return {};
    Session scratch;
    for_each_line(std::string_view(head).substr(0, last_lf + 1),
                  [&](std::string_view line) { apply_line(scratch, line, now); });
    return std::move(scratch.title);
}

// Reads one file for the seed and applies its records. Only the bytes up to
// the size measured beforehand are read, so records appended meanwhile are
// left to `ingest`; the stored offset is where the applied text ends.
void seed_file(Store& store, const fs::path& path, uint64_t size, PaddedText& buffer) {
    struct stat st {};
    sys::UniqueFd fd = open_transcript(path, st);  // never blocks, regular files only
    if (!fd || is_cleared(store, path, st)) return;
    const uint64_t start = size > kLargeFileBytes ? size - tail_bytes(fd.get(), size) : 0;
    LineReader reader(fd.get(), start, size - start, buffer, size);
    const uint64_t now = sys::now_ms();
    // The tail of a large file most likely begins inside a line.
    bool skip_first = start > 0;
    std::string title = start > 0 ? head_title(fd.get(), size, now) : std::string();
    uint64_t pos = start;
    uint64_t stored = 0;  // the offset in the store: none yet
    // Applies the lines of `text` (plus a last record without LF) and
    // stores the offset where they end.
    auto apply = [&](std::string_view text, std::string_view last, uint64_t end) {
        const bool applied = store.apply(path, stored, end, [&](Session& session) {
            // A prompt in the tail does not replace the first one; a
            // generated title still does.
            if (session.title.empty()) session.title = title;
            for_each_line(text,
                          [&](std::string_view line) { apply_line(session, buffer, line, now); });
            if (!last.empty()) apply_line(session, buffer, last, now);
        });
        stored = end;
        if (applied) {
            // The first bytes are read again only at the end of the file's
            // first block: small next to the block itself.
            if (auto id = identify_file(fd.get(), start > 0 ? size : end))
                store.set_identity(path, *id);
        }
        return applied;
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
        if (!apply(text, {}, pos)) return;  // someone else follows it now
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
    sys::walk_tree(
        dir, [](const fs::path& sub) { return !is_excluded_dir_name(sub.filename()); },
        [&](const fs::path& path) {
            if (is_transcript_path(path)) out.push_back(path);
        });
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

void seed(Store& store, const fs::path& root, const Scan& live, uint64_t now_ms, unsigned workers) {
    std::vector<fs::path> files;
    collect_jsonl(root, files);

    std::unordered_map<std::string, uint32_t> live_dirs;
    for (const auto& [cwd, count] : live.cwd_counts) live_dirs[project_dir_name(cwd)] = count;

    struct Job {
        const fs::path* path;
        uint64_t size;
        uint64_t mtime;
    };
    std::vector<Job> jobs;
    jobs.reserve(files.size());
    // One session per file, however many paths lead to it.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const auto& path : files) {
        auto st = stat_of(path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        if (!seen.insert({st->st_dev, st->st_ino}).second) continue;
        jobs.push_back({&path, static_cast<uint64_t>(st->st_size), mtime_ms(*st)});
    }

    std::unordered_set<const fs::path*> forced;
    if (!live_dirs.empty()) {
        std::unordered_map<std::string, std::vector<const Job*>> groups;
        for (const auto& job : jobs) {
            std::string dir = utf8_name(job.path->parent_path());
            if (!dir.empty() && live_dirs.contains(dir)) groups[dir].push_back(&job);
        }
        for (auto& [dir, group] : groups) {
            std::stable_sort(group.begin(), group.end(),
                             [](const Job* a, const Job* b) { return a->mtime > b->mtime; });
            const size_t n = std::min<size_t>(live_dirs[dir], group.size());
            for (size_t i = 0; i < n; ++i) forced.insert(group[i]->path);
        }
    }

    std::erase_if(jobs, [&](const Job& job) {
        const uint64_t age = job.mtime > now_ms ? 0 : now_ms - job.mtime;
        return age > kSeedWindowMs && !forced.contains(job.path);
    });
    // Largest first, so no worker is left alone with a big file at the end.
    // Big files are read from their tail only, so they cost what the tail does.
    auto cost = [](const Job& j) { return j.size > kLargeFileBytes ? kTailBytes : j.size; };
    std::stable_sort(jobs.begin(), jobs.end(),
                     [&](const Job& a, const Job& b) { return cost(a) > cost(b); });

    std::atomic<size_t> next{0};
    auto work = [&] {
        PaddedText buffer;  // one buffer per worker, for all its files
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
            if (store.follows(*jobs[i].path)) continue;  // already followed: ingest's job
            seed_file(store, *jobs[i].path, jobs[i].size, buffer);
        }
    };
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<size_t>(workers, jobs.size()));
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
}

void seed(const StoreHandle& store, const fs::path& root, const Scan& live, uint64_t now_ms) {
    seed(*store, root, live, now_ms, 0);
}

bool rescan(Store& store, const fs::path& root, uint64_t now_ms) {
    std::vector<fs::path> files;
    collect_jsonl(root, files);
    bool changed = false;
    // A followed file the walk no longer finds is looked at once more: one
    // that is gone leaves the store.
    const std::unordered_set<fs::path, PathHash> found(files.begin(), files.end());
    std::vector<fs::path> missing;
    store.for_each([&](const fs::path& path, const Session&) {
        if (!found.contains(path)) missing.push_back(path);
    });
    for (const auto& path : missing) changed |= ingest(store, path);
    for (const auto& path : files) {
        if (!store.follows(path)) {
            auto st = stat_of(path);
            if (!st) continue;
            const uint64_t mtime = mtime_ms(*st);
            if (mtime <= now_ms && now_ms - mtime > kSeedWindowMs) continue;
        }
        changed |= ingest(store, path);
    }
    return changed;
}

namespace {

// The project folder of a working folder. One that is a link to another
// project folder is read under that folder's own path, the path the seed
// and the watcher give its files, so they are not followed twice; one that
// leads out of the transcripts folder is not read, as the walk does not.
std::optional<fs::path> live_dir(const fs::path& root, const std::string& cwd) {
    fs::path dir = root / project_dir_name(cwd);
    std::error_code ec;
    if (!fs::is_symlink(dir, ec)) return dir;
    const fs::path target = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path real_root = fs::canonical(root, ec);
    if (!ec && target.parent_path() == real_root) return root / target.filename();
    return std::nullopt;
}

}  // namespace

void reseed_live_dirs(Store& store, const Scan& live, const fs::path& root) {
    for (const auto& [cwd, count] : live.cwd_counts) {
        const std::optional<fs::path> dir = live_dir(root, cwd);
        if (!dir) continue;
        std::vector<DirEntryTime> entries;
        std::error_code ec;
        fs::directory_iterator it(*dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!is_transcript_path(it->path())) continue;
            auto st = stat_of(it->path());
            entries.push_back({it->path(), st ? mtime_ms(*st) : 0});
        }
        sort_newest_first(entries);
        const size_t n = std::min<size_t>(count, entries.size());
        for (size_t i = 0; i < n; ++i) {
            ingest(store, entries[i].path);
            store.update(entries[i].path, [&](Session& s) {
                if (s.is_subagent || !s.cwd.empty()) return;
                s.cwd = cwd;
                if (s.project.empty()) s.project = project_name_of(cwd);
            });
        }
    }
}

}  // namespace tinkerholt

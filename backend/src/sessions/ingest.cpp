#include "sessions/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sessions/cleared.h"
#include "sys/fd.h"
#include "sys/setting.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

constexpr std::string_view kExcludedSuffix = "--claude-mem-observer-sessions";

}  // namespace

std::optional<std::filesystem::path> projects_root() {
    auto home = sys::home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / "projects";
}

bool is_blank_line(std::string_view line) {
    // Records start with "{": the common case needs no white-space scan.
    return line.empty() || (line.front() != '{' && sys::trim(line).empty());
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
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

std::optional<FileIdentity> identify_file(int fd, uint64_t size, uint32_t head_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    FileIdentity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.head_bytes = static_cast<uint32_t>(std::min<uint64_t>(head_bytes, size));
    char head[256];
    const size_t want = std::min<size_t>(id.head_bytes, sizeof head);
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, head + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    // FNV-1a over the first bytes.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < want; ++i) {
        h ^= static_cast<unsigned char>(head[i]);
        h *= 0x100000001b3ULL;
    }
    id.head_sum = h;
    return id;
}

bool is_cleared(const Store& store, const std::filesystem::path& path, const struct stat& st) {
    auto cleared = store.cleared();
    return cleared && cleared->holds(path, st);
}

sys::UniqueFd open_transcript(const std::filesystem::path& path, struct stat& st) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fd;
}

LineReader::LineReader(int fd, uint64_t from, uint64_t expect, PaddedText& buffer)
    : m_fd(fd), m_pos(from), m_buf(buffer) {
    m_buf.resize(0);
    // A small append needs only a small buffer; a large read goes through a
    // cache-sized one, so each block is still in cache when its lines are
    // parsed.
    m_buf.reserve(std::min<uint64_t>(expect + 1, kBlockBytes));
}

std::optional<std::string_view> LineReader::next() {
    // Move the unfinished line of the last block to the front.
    if (m_used > 0) {
        const size_t carry = m_buf.size() - m_used;
        if (carry > 0) std::memmove(m_buf.data(), m_buf.data() + m_used, carry);
        m_buf.resize(carry);
        m_used = 0;
    }
    size_t scanned = 0;  // bytes of m_buf already known to hold no LF
    while (!m_eof) {
        if (m_buf.size() == m_buf.capacity()) {
            m_buf.reserve(std::min<size_t>(m_buf.capacity() * 2 + 1, kMaxLineBytes));
        }
        size_t room = m_buf.capacity() - m_buf.size();
        if (m_limit) room = std::min<uint64_t>(room, *m_limit - m_pos);
        ssize_t n =
            room == 0 ? 0
                      : ::pread(m_fd, m_buf.data() + m_buf.size(), room, static_cast<off_t>(m_pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) {
            m_eof = true;
            break;
        }
        m_buf.resize(m_buf.size() + static_cast<size_t>(n));
        m_pos += static_cast<uint64_t>(n);
        const std::string_view text = m_buf.view();
        const size_t last_lf = text.rfind('\n');
        if (last_lf != std::string_view::npos && last_lf >= scanned) {
            m_used = last_lf + 1;
            return text.substr(0, m_used);
        }
        scanned = text.size();
        if (scanned >= kMaxLineBytes) {
            m_used = scanned;  // an overlong line: given up, not kept in memory
            return text;
        }
    }
    return std::string_view{};
}

std::string_view LineReader::rest() const { return m_buf.view().substr(m_used); }

namespace {

// True when the file open at `fd` is no longer the one the stored offset
// belongs to: another inode, other first bytes, or shorter than the offset.
bool is_other_file(int fd, const struct stat& st, uint64_t offset,
                   const std::optional<FileIdentity>& known) {
    if (static_cast<uint64_t>(st.st_size) < offset) return true;
    if (!known) return false;
    if (known->dev != static_cast<uint64_t>(st.st_dev) ||
        known->ino != static_cast<uint64_t>(st.st_ino))
        return true;
    auto now = identify_file(fd, static_cast<uint64_t>(st.st_size), known->head_bytes);
    return !now || now->head_sum != known->head_sum;
}

// One incremental read of a file that no other thread is ingesting.
void ingest_once(Store& store, const std::filesystem::path& path) {
    struct stat st {};
    sys::UniqueFd file = open_transcript(path, st);
    if (!file) {
        // Removed or moved away: its session leaves the fleet with it. A
        // file that is there but cannot be read keeps what was read.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) store.restart(path);
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    std::optional<uint64_t> stored = store.offset(path);
    if (!stored && is_cleared(store, path, st)) return;
    uint64_t offset = stored.value_or(0);
    if (stored && is_other_file(file.get(), st, offset, store.identity(path))) {
        // Rewritten or replaced: what the session says came from the old
        // file, so it is rebuilt from the new one.
        store.restart(path);
        offset = 0;
    }
    if (offset >= size) return;

    PaddedText buffer;
    LineReader reader(file.get(), offset, size - offset, buffer);
    // Only whole lines are consumed; an unfinished last line is read again,
    // whole, once its LF is there. Bytes that are not UTF-8 fail the line's
    // own parse, so one bad line cannot hold back the rest of the file.
    uint64_t pos = offset;
    for (;;) {
        auto block = reader.next();
        if (!block || block->empty()) break;
        // A purge may have dropped the path while we read; its fresh record
        // starts from 0 on a later call, not from bytes read for the old one.
        // Without a line feed at its end the block is part of an overlong
        // line: its bytes are passed over, not parsed.
        const bool whole = block->back() == '\n';
        const bool applied = store.apply(path, pos, pos + block->size(), [&](Session& session) {
            if (!whole) return;
            for_each_line(*block,
                          [&](std::string_view line) { apply_line(session, buffer, line); });
        });
        if (!applied) return;
        pos += block->size();
    }
    if (pos != offset) {
        if (auto id = identify_file(file.get(), pos)) store.set_identity(path, *id);
    }
}

}  // namespace

bool ingest(Store& store, const std::filesystem::path& path) {
    if (!is_transcript_path(path) || is_under_excluded_dir(path)) return false;
    // Ingests of one file must not overlap: besides applying the same bytes
    // twice, a size measured before another thread's read could look like a
    // truncation and replay the whole file. A second caller leaves a note
    // for the thread already at work, which reads once more before leaving,
    // so the caller's new bytes are not missed.
    if (!store.begin_ingest(path)) return false;
    struct Release {
        Store& store;
        const std::filesystem::path& path;
        bool done = false;
        ~Release() {
            if (!done) store.abandon_ingest(path);
        }
    } release{store, path};
    const auto before = store.offset(path);
    do {
        ingest_once(store, path);
    } while (!store.end_ingest(path));
    release.done = true;
    return store.offset(path) != before;
}

void ingest(const StoreHandle& store, const std::filesystem::path& path) { ingest(*store, path); }

bool ingest_followed_below(Store& store, const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> below;
    store.for_each([&](const std::filesystem::path& path, const Session&) {
        auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
        if (d == dir.end() && p != path.end()) below.push_back(path);
    });
    bool changed = false;
    for (const auto& path : below) changed |= ingest(store, path);
    return changed;
}

}  // namespace tinkerholt

/*
 * Remembers, per transcript path, the inode, size and modification time it had when cleared, so
 * ingestion can skip it until one of these changes. The list is read once at construction from a
 * JSON file of the form {"cleared":[...]}. holds() and remember() check and trim it under m_mutex,
 * and save() rewrites it whole after each change. Any distrust found while loading sets m_refusal,
 * which also stops every later save.
 */
#include "sessions/cleared.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sys/fd.h"
#include "sys/text.h"

namespace tinkerholt {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::optional<uint64_t> count_at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    // Only non-negative integers count. A missing, negative, fractional or string value makes
    // load() skip the entry.
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

}  // namespace

ClearedTranscripts::Mark ClearedTranscripts::mark_of(const struct stat& st, uint64_t cleared_ms) {
    Mark m;
    m.ino = static_cast<uint64_t>(st.st_ino);
    m.size = static_cast<uint64_t>(st.st_size);
    // Gives nanoseconds: for example, tv_sec 2 and tv_nsec 500 give 2 000 000 500.
    m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    m.cleared_ms = cleared_ms;
    return m;
}

ClearedTranscripts::ClearedTranscripts(fs::path file) : m_file(std::move(file)) { load(); }

void ClearedTranscripts::load() {
    // A distrusted folder refuses the file before it is ever opened.
    if ((m_refusal = sys::private_dir_distrust(m_file->parent_path()))) return;
    // Never blocks on a FIFO and never follows a link planted in its place.
    sys::UniqueFd fd(::open(m_file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP)
            m_refusal = m_file->string() + ": it is a symbolic link";
        else if (errno != ENOENT)
            m_refusal = m_file->string() + ": " + std::strerror(errno);
        // ENOENT leaves no refusal, since nothing has been remembered yet and save() may create
        // the file.
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        m_refusal = m_file->string() + ": " + std::strerror(errno);
        return;
    }
    if (auto why = sys::write_distrust(st)) {
        m_refusal = m_file->string() + ": " + *why;
        return;
    }
    // Ours, but not as we write it: forgotten, and written anew.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return;
    const std::string text = sys::read_from_start(fd.get(), static_cast<size_t>(st.st_size));
    // Parsed without exceptions, so bad JSON becomes a discarded value rather than a throw.
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("cleared") ||
        !doc["cleared"].is_array())
        return;  // not ours, or cut short: forgotten, as if never cleared
    for (const Json& one : doc["cleared"]) {
        if (!one.is_object() || !one.contains("path") || !one["path"].is_string()) continue;
        const std::string& path = one["path"].get_ref<const std::string&>();
        auto ino = count_at(one, "ino"), size = count_at(one, "size");
        auto mtime = count_at(one, "mtime_ns"), at = count_at(one, "cleared_ms");
        if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes || !ino || !size ||
            !mtime || !at)
            continue;
        // A transcript that is gone needs no remembering.
        struct stat now {};
        // Only a definite ENOENT drops the entry; other stat errors keep it.
        if (::stat(path.c_str(), &now) != 0 && errno == ENOENT) continue;
        m_marks[path] = Mark{*ino, *size, static_cast<int64_t>(*mtime), *at};
        // Reading stops at kMaxEntries marks and ignores the rest of the file.
        if (m_marks.size() >= kMaxEntries) break;
    }
}

bool ClearedTranscripts::holds(const fs::path& path, const struct stat& st) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_marks.find(path);
        if (it == m_marks.end()) return false;
        // cleared_ms plays no part in same_file, so the fresh mark's zero does not matter.
        if (it->second.same_file(mark_of(st))) return true;
        m_marks.erase(it);
    }
    save();
    return false;
}

void ClearedTranscripts::remember(const Store& store, const std::vector<fs::path>& paths,
                                  uint64_t now_ms) {
    std::vector<std::pair<fs::path, Mark>> marks;
    for (const fs::path& path : paths) {
        struct stat st {};
        // Paths that are too long, are not valid UTF-8 (JSON text must be UTF-8) or are not
        // regular files are left out.
        if (path.native().size() > kMaxPathBytes || !sys::is_valid_utf8(path.native()) ||
            ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Read again since it was removed: it changed, and is shown again.
        if (store.follows(path)) continue;
        marks.emplace_back(path, mark_of(st, now_ms));
    }
    if (marks.empty()) return;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [path, mark] : marks) m_marks[path] = mark;
        if (m_marks.size() > kMaxEntries) {
            std::vector<std::pair<uint64_t, fs::path>> by_age;
            for (const auto& [path, mark] : m_marks) by_age.emplace_back(mark.cleared_ms, path);
            std::sort(by_age.begin(), by_age.end());
            // Drops the oldest by cleared_ms, with ties broken by path. For example, 2 003 marks
            // erase the first 3 of the sorted list, leaving 2 000.
            for (size_t i = 0; i + kMaxEntries < by_age.size(); ++i)
                m_marks.erase(by_age[i].second);
        }
    }
    save();
}

size_t ClearedTranscripts::size() const {
    std::lock_guard lock(m_mutex);
    return m_marks.size();
}

void ClearedTranscripts::save() {
    if (!m_file || m_refusal) return;
    // Taken before the snapshot, so files are written in the order their snapshots were made.
    std::lock_guard saving(m_save_mutex);
    Json list = Json::array();
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [path, m] : m_marks) {
            list.push_back({{"path", path.native()},
                            {"ino", m.ino},
                            {"size", m.size},
                            {"mtime_ns", m.mtime_ns},
                            {"cleared_ms", m.cleared_ms}});
        }
    }
    if (!sys::ensure_private_dir(m_file->parent_path())) return;
    // A file someone else put in its place is not replaced either.
    struct stat st {};
    // lstat judges a link in the file's place as the link itself, without following it.
    if (::lstat(m_file->c_str(), &st) == 0 && sys::write_distrust(st)) return;
    // The whole list replaces the file with owner-only permissions. A failed write is ignored, and
    // the next save tries again.
    const Json doc = {{"cleared", std::move(list)}};
    (void)sys::replace_file(*m_file, doc.dump() + "\n", 0600);
}

}  // namespace tinkerholt

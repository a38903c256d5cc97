#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sessions/session.h"

namespace tinkerholt {

// The transcripts whose finished sessions the user cleared (the page's
// refresh), remembered in a small file so that they stay cleared after a
// restart, until the transcript changes: while one is as it was when it was
// cleared, ingestion passes it over. Any thread.
class ClearedTranscripts {
public:
    // At most this many are remembered; the ones cleared longest ago go first.
    static constexpr size_t kMaxEntries = 2000;
    // A longer path is not remembered (its session may come back).
    static constexpr size_t kMaxPathBytes = 1024;
    // A larger file is not ours and is not read.
    static constexpr size_t kMaxFileBytes = 4 << 20;

    // How a cleared transcript was: any change of these brings it back.
    struct Mark {
        uint64_t ino = 0;
        uint64_t size = 0;
        int64_t mtime_ns = 0;
        uint64_t cleared_ms = 0;
        bool same_file(const Mark& o) const {
            return ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
        }
    };

    // Kept in memory only.
    ClearedTranscripts() = default;
    // Kept in `file` (its folder is made private when first written): read
    // now, dropping transcripts that are gone. A file or folder that is a
    // link, another user's, or writable by others is neither read nor
    // written; refusal() says why.
    explicit ClearedTranscripts(std::filesystem::path file);

    // Why the kept file is not used, in words naming it; nothing when it is
    // used or not there yet.
    const std::optional<std::string>& refusal() const { return m_refusal; }

    // True while `path` was cleared and `st` (its status now) shows it
    // unchanged. A changed one is forgotten, so its session comes back.
    bool holds(const std::filesystem::path& path, const struct stat& st);

    // Remembers the transcripts at `paths` as they are now, except those the
    // store follows again (they changed meanwhile) and those that are gone.
    void remember(const Store& store, const std::vector<std::filesystem::path>& paths,
                  uint64_t now_ms);

    size_t size() const;

    static Mark mark_of(const struct stat& st, uint64_t cleared_ms = 0);

private:
    using Marks = std::unordered_map<std::filesystem::path, Mark, PathHash>;
    void load();
    // Writes what is remembered now; a failure leaves the old file.
    void save();

    std::optional<std::filesystem::path> m_file;
    std::optional<std::string> m_refusal;
    mutable std::mutex m_mutex;
    Marks m_marks;
    // Held across a write, so the last one written is the newest.
    std::mutex m_save_mutex;
};

}  // namespace tinkerholt

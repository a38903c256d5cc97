#pragma once

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sessions/record.h"
#include "sessions/session.h"
#include "sys/fd.h"

struct stat;

namespace tinkerholt {

// $HOME/.claude/projects; nothing when HOME is unset or empty.
std::optional<std::filesystem::path> projects_root();

// The lines of transcript text: split at LF, a CR right before the LF
// dropped, blank (white-space only) lines skipped, the rest not trimmed. A
// last line without LF is included.
std::vector<std::string_view> split_lines(std::string_view text);

// The same lines, handed to `fn` one by one without collecting them.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn);

// A transcript is a file whose extension is exactly ".jsonl".
bool is_transcript_path(const std::filesystem::path& path);

// Folders of a memory tool's observer sessions hold no agent transcripts.
bool is_excluded_dir_name(const std::filesystem::path& name);
bool is_under_excluded_dir(const std::filesystem::path& path);

// Applies the complete new lines of one transcript, starting at its stored
// offset (0 when it has none, or when the file shrank below it). A file that
// is gone takes its session and offset along. A line
// still missing its LF is left for a later call, unless it has grown past
// LineReader::kMaxLineBytes: then it is skipped, so a huge unfinished line
// costs one read of its new bytes per call, not a read of all of it. Ingests of the same file
// from several threads never apply a byte range twice. True when this call
// applied something (a call that found another thread at work leaves the
// news to that thread and returns false).
bool ingest(Store& store, const std::filesystem::path& path);
void ingest(const StoreHandle& store, const std::filesystem::path& path);

// Ingests again every transcript the store follows below `dir` (a path
// below itself included): those that are gone, with the folder or without
// it, leave the store. True when anything changed.
bool ingest_followed_below(Store& store, const std::filesystem::path& dir);

// Reads a file from a position in blocks that end at a line feed, so the
// lines of one block can be applied while the block is still in cache.
class LineReader {
public:
    static constexpr size_t kBlockBytes = 256 * 1024;
    // The most one line may take in memory. A line that grows past it is
    // handed out unfinished (no line feed at its end) and its bytes are given
    // up: the record it holds is lost, and its rest fails to parse as a line
    // of its own, so it adds nothing either.
    static constexpr size_t kMaxLineBytes = 32 * 1024 * 1024;

    // Reads `fd` (not owned) from `from`, to its end or, with `limit`, up to
    // that file position; `expect` is the number of bytes likely to come.
    // `buffer` is used for the blocks and may be reused across readers.
    LineReader(int fd, uint64_t from, uint64_t expect, PaddedText& buffer);
    LineReader(int fd, uint64_t from, uint64_t expect, PaddedText& buffer, uint64_t limit)
        : LineReader(fd, from, expect, buffer) {
        m_limit = limit;
    }

    // The next lines, ending with a line feed and lying inside `buffer`; an
    // empty text when no further line feed follows; nothing when a read
    // fails. A line longer than a block makes the block grow to hold it, up
    // to kMaxLineBytes; past that, the part read so far is handed out.
    std::optional<std::string_view> next();
    // After `next` gave an empty text: the bytes after the last line feed.
    std::string_view rest() const;

private:
    int m_fd;
    uint64_t m_pos;
    std::optional<uint64_t> m_limit;
    PaddedText& m_buf;
    size_t m_used = 0;  // bytes of m_buf handed out by the last `next`
    bool m_eof = false;
};

bool is_blank_line(std::string_view line);

// The identity of an open transcript: device, inode and a checksum of its
// first `head_bytes` bytes (up to 256, fewer in a shorter file). Nothing
// when it cannot be read.
std::optional<FileIdentity> identify_file(int fd, uint64_t size, uint32_t head_bytes = 256);

// Whether the user cleared the transcript at `path` and it is unchanged
// since (`st`, its status now), so it is not to be read.
bool is_cleared(const Store& store, const std::filesystem::path& path, const struct stat& st);

// Opens a transcript for reading without ever blocking: a FIFO, socket or
// device in the tree gives an invalid descriptor, as does anything but a
// regular file. `st` receives the file's status.
sys::UniqueFd open_transcript(const std::filesystem::path& path, struct stat& st);

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    size_t start = 0;
    while (start < text.size()) {
        const char* lf =
            static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
        const size_t end = lf == nullptr ? text.size() : static_cast<size_t>(lf - text.data());
        std::string_view line = text.substr(start, end - start);
        if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_blank_line(line)) fn(line);
        if (lf == nullptr) break;
        start = end + 1;
    }
}

}  // namespace tinkerholt

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "sys/fd.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace tinkerholt::sys {
namespace {

// Reads a small file below `dir_fd` whole into `out`; false when it cannot
// be read.
bool read_small_at(int dir_fd, const char* rel, std::string& out) {
    SmallFileRead how;
    how.limit = kAnySize;
    return read_small_file(dir_fd, rel, out, how);
}

// The same for a path; nothing when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
    std::string out;
    if (!read_small_at(AT_FDCWD, path.c_str(), out)) return std::nullopt;
    return out;
}

std::optional<uint32_t> parse_pid(std::string_view name) {
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
    return pid;
}

class ProcProcessLister final : public ProcessLister {
public:
    explicit ProcProcessLister(std::string root) : m_root(std::move(root)) {}

    std::optional<std::vector<ProcessEntry>> list() override {
        // Plain readdir and openat on the folder's descriptor: this runs every
        // second over every process, and path objects and per-entry
        // allocations would cost more than the reads themselves.
        DIR* dir = ::opendir(m_root.c_str());
        if (dir == nullptr) return std::nullopt;
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{dir};
        const int dir_fd = ::dirfd(dir);
        std::vector<ProcessEntry> entries;
        std::string cmdline;
        char rel[64];
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] < '0' || name[0] > '9') continue;
            const size_t len = std::strlen(name);
            if (len + sizeof "/cmdline" > sizeof rel) continue;
            std::memcpy(rel, name, len);
            std::memcpy(rel + len, "/cmdline", sizeof "/cmdline");
            // The process may be gone by now; then it is simply not listed.
            if (!read_small_at(dir_fd, rel, cmdline)) continue;
            // Arguments are NUL-terminated; joined by spaces they read like
            // the command column of a process listing.
            if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            entries.push_back(
                {parse_pid({name, len}), is_valid_utf8(cmdline) ? cmdline : lossy_utf8(cmdline)});
        }
        return entries;
    }

    std::optional<std::vector<ProcessCwd>> cwds(const std::unordered_set<uint32_t>& pids,
                                                std::string_view name) override {
        std::vector<ProcessCwd> out;
        for (uint32_t pid : pids) {
            const std::string dir = m_root + "/" + std::to_string(pid);
            auto comm = read_small(dir + "/comm");
            if (!comm || !comm->starts_with(name)) continue;
            std::error_code ec;
            auto target = std::filesystem::read_symlink(dir + "/cwd", ec);
            if (ec) continue;
            out.push_back({pid, lossy_utf8(target.native())});
        }
        return out;
    }

    std::optional<std::vector<ProcessCwd>> open_files(const std::unordered_set<uint32_t>& pids,
                                                      std::string_view name,
                                                      std::string_view suffix) override {
        std::vector<ProcessCwd> out;
        std::string target(4096, '\0');
        for (uint32_t pid : pids) {
            const std::string dir = m_root + "/" + std::to_string(pid);
            auto comm = read_small(dir + "/comm");
            if (!comm || !comm->starts_with(name)) continue;
            const std::string fds = dir + "/fd";
            DIR* d = ::opendir(fds.c_str());
            if (d == nullptr) continue;
            struct Closer {
                DIR* d;
                ~Closer() { ::closedir(d); }
            } closer{d};
            while (const dirent* entry = ::readdir(d)) {
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
                const ssize_t n =
                    ::readlinkat(::dirfd(d), entry->d_name, target.data(), target.size());
                if (n <= 0 || static_cast<size_t>(n) >= target.size()) continue;
                const std::string_view path(target.data(), static_cast<size_t>(n));
                if (path.ends_with(suffix)) out.push_back({pid, lossy_utf8(path)});
            }
        }
        return out;
    }

private:
    std::string m_root;
};

}  // namespace

std::unique_ptr<ProcessLister> make_proc_process_lister(std::string proc_root) {
    return std::make_unique<ProcProcessLister>(std::move(proc_root));
}

}  // namespace tinkerholt::sys

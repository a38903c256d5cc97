#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "sys/process_table.h"
#include "sys/text.h"

namespace tinkerholt::sys {
namespace {

// Reads a small /proc file whole; nothing when it cannot be opened.
std::optional<std::string> read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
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
        std::error_code ec;
        std::filesystem::directory_iterator it(m_root, ec);
        if (ec) return std::nullopt;
        std::vector<ProcessEntry> entries;
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (name.empty() || name[0] < '0' || name[0] > '9') continue;
            // The process may be gone by now; then it is simply not listed.
            auto cmdline = read_small(m_root + "/" + name + "/cmdline");
            if (!cmdline) continue;
            // Arguments are NUL-terminated; joined by spaces they read like
            // the command column of a process listing.
            if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
            for (char& c : *cmdline) {
                if (c == '\0') c = ' ';
            }
            entries.push_back({parse_pid(name), lossy_utf8(*cmdline)});
        }
        return entries;
    }

    std::optional<std::vector<ProcessCwd>> cwds(const std::unordered_set<uint32_t>& pids) override {
        std::vector<ProcessCwd> out;
        for (uint32_t pid : pids) {
            const std::string dir = m_root + "/" + std::to_string(pid);
            auto comm = read_small(dir + "/comm");
            if (!comm || !comm->starts_with("claude")) continue;
            std::error_code ec;
            auto target = std::filesystem::read_symlink(dir + "/cwd", ec);
            if (ec) continue;
            out.push_back({pid, lossy_utf8(target.native())});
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

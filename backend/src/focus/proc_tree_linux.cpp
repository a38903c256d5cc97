// Parents and program names read from /proc/<pid>/stat.
#include <sstream>

#include "focus/linux.h"
#include "sys/fd.h"

namespace tinkerholt {
namespace {

class ProcTree final : public ProcessTree {
public:
    explicit ProcTree(std::string root) : m_root(std::move(root)) {}

    std::optional<uint32_t> parent(uint32_t pid) override {
        auto stat = read_stat(pid);
        if (!stat) return std::nullopt;
        // The name in parentheses may itself hold spaces and ')'; the fields
        // after the last ')' are state and then the parent's id.
        size_t close = stat->rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(stat->substr(close + 1));
        std::string state;
        long long ppid = -1;
        if (!(fields >> state >> ppid) || ppid <= 0 || ppid > 0xffffffffLL) return std::nullopt;
        return static_cast<uint32_t>(ppid);
    }

    std::string name(uint32_t pid) override {
        auto stat = read_stat(pid);
        if (!stat) return {};
        size_t open = stat->find('(');
        size_t close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) return {};
        return stat->substr(open + 1, close - open - 1);
    }

private:
    std::optional<std::string> read_stat(uint32_t pid) const {
        return sys::read_small_file(m_root + "/" + std::to_string(pid) + "/stat", sys::kAnySize);
    }

    std::string m_root;
};

}  // namespace

std::unique_ptr<ProcessTree> make_proc_tree(std::string proc_root) {
    return std::make_unique<ProcTree>(std::move(proc_root));
}

}  // namespace tinkerholt

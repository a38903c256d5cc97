#include <fcntl.h>

#include "sys/fd.h"
#include "sys/proc_start.h"

namespace tinkerholt::sys {

std::optional<std::string> process_start(uint32_t pid) {
    std::string stat;
    SmallFileRead how;
    how.limit = 4096;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (!read_small_file(AT_FDCWD, path.c_str(), stat, how)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields are counted
    // from its last closing one, which the third field follows.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    size_t at = close + 1;  // the space before field 3
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    const size_t end = stat.find(' ', at + 1);
    std::string start = stat.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return start;
}

}  // namespace tinkerholt::sys

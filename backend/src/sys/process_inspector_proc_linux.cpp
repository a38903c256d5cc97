// Launch environment and controlling terminal read from /proc, without
// starting a child process.
#include <sstream>
#include <string>

#include "sys/fd.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace tinkerholt::sys {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    return read_small_file(path, kAnySize);
}

// The device name for a `tty_nr` value (the kernel's encoded dev_t), as ps
// names the common kinds; "?" for none or a kind it does not know.
std::string tty_name(long long tty_nr) {
    if (tty_nr <= 0) return "?";
    const unsigned long long dev = static_cast<unsigned long long>(tty_nr);
    const unsigned major = (dev >> 8) & 0xfff;
    const unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
    if (major == 4 && minor < 64) return "tty" + std::to_string(minor);
    if (major == 4) return "ttyS" + std::to_string(minor - 64);
    if (major == 5 && minor == 0) return "tty";
    if (major == 5 && minor == 1) return "console";
    return "?";
}

class ProcProcessInspector final : public ProcessInspector {
public:
    explicit ProcProcessInspector(std::string root) : m_root(std::move(root)) {}

    // Entries are exactly the NUL-separated NAME=value strings the process
    // was started with, so values keep their white space and no command-line
    // words are mixed in.
    std::optional<std::vector<std::pair<std::string, std::string>>> environment(
        uint32_t pid) override {
        auto data = read_file(m_root + "/" + std::to_string(pid) + "/environ");
        if (!data) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string_view rest = *data;
        while (!rest.empty()) {
            size_t nul = rest.find('\0');
            std::string_view entry = rest.substr(0, nul);
            rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
            size_t eq = entry.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            pairs.emplace_back(lossy_utf8(entry.substr(0, eq)), lossy_utf8(entry.substr(eq + 1)));
        }
        return pairs;
    }

    std::optional<std::string> terminal(uint32_t pid) override {
        auto data = read_file(m_root + "/" + std::to_string(pid) + "/stat");
        if (!data) return std::nullopt;
        // The command name in parentheses may itself hold spaces and ')'; the
        // fields after the last ')' are state, ppid, pgrp, session, tty_nr.
        size_t close = data->rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(data->substr(close + 1));
        std::string state;
        long long ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
        if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr)) return std::nullopt;
        return tty_name(tty_nr);
    }

private:
    std::string m_root;
};

}  // namespace

std::unique_ptr<ProcessInspector> make_proc_process_inspector(std::string proc_root) {
    return std::make_unique<ProcProcessInspector>(std::move(proc_root));
}

}  // namespace tinkerholt::sys

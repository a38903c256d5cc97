// Launch environment and controlling terminal read through `ps`, the way
// macOS exposes them.
#include <string>

#include "sys/process.h"
#include "sys/process_table.h"
#include "sys/text.h"
#include "sys/words.h"

namespace tinkerholt::sys {
namespace {

class ToolProcessInspector final : public ProcessInspector {
public:
    std::optional<std::vector<std::pair<std::string, std::string>>> environment(
        uint32_t pid) override {
        auto r = run_process(
            {"ps", {"eww", "-o", "command=", "-p", std::to_string(pid)}, listing_locale_env(), {}});
        if (!r.started || r.too_much_output) return std::nullopt;
        return parse_env_words(lossy_utf8(r.out));
    }

    std::optional<std::string> terminal(uint32_t pid) override {
        auto r = run_process(
            {"ps", {"-o", "tty=", "-p", std::to_string(pid)}, listing_locale_env(), {}});
        if (!r.started || r.too_much_output) return std::nullopt;
        return lossy_utf8(r.out);
    }
};

}  // namespace

std::unique_ptr<ProcessInspector> make_tool_process_inspector() {
    return std::make_unique<ToolProcessInspector>();
}

}  // namespace tinkerholt::sys

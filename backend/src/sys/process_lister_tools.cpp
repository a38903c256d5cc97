#include <charconv>

#include "sys/process.h"
#include "sys/process_listing_text.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace tinkerholt::sys {
namespace {

std::optional<uint32_t> parse_u32(std::string_view digits) {
    uint32_t value = 0;
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A listing of every process may be long (command lines of many KiB), but
// not without end; one cut short is no listing.
constexpr size_t kListingOutputLimit = 32 << 20;

RunResult run_listing(std::string program, std::vector<std::string> args) {
    RunSpec spec{std::move(program), std::move(args), listing_locale_env(), {}};
    spec.output_limit = kListingOutputLimit;
    return run_process(spec);
}

class ToolProcessLister final : public ProcessLister {
public:
    std::optional<std::vector<ProcessEntry>> list() override {
        RunResult r = run_listing("ps", {"-Aww", "-o", "pid=,command="});
        if (!r.started || r.too_much_output) return std::nullopt;
        return parse_ps(lossy_utf8(r.out));
    }

    std::optional<std::vector<ProcessCwd>> cwds(const std::unordered_set<uint32_t>&,
                                                std::string_view name) override {
        RunResult r = run_listing("lsof", {"-c", std::string(name), "-a", "-d", "cwd", "-Fpn"});
        if (!r.started || r.too_much_output) return std::nullopt;
        return parse_lsof(lossy_utf8(r.out));
    }

    std::optional<std::vector<ProcessCwd>> open_files(const std::unordered_set<uint32_t>&,
                                                      std::string_view name,
                                                      std::string_view suffix) override {
        RunResult r = run_listing("lsof", {"-c", std::string(name), "-a", "-d", "0-9999", "-Fpn"});
        if (!r.started || r.too_much_output) return std::nullopt;
        std::vector<ProcessCwd> files = parse_lsof(lossy_utf8(r.out));
        std::erase_if(files, [&](const ProcessCwd& f) { return !f.path.ends_with(suffix); });
        return files;
    }
};

}  // namespace

std::vector<ProcessEntry> parse_ps(std::string_view out) {
    std::vector<ProcessEntry> entries;
    for (std::string_view line : split_output_lines(out)) {
        line = trim_start(line);
        size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        ProcessEntry entry;
        entry.pid = parse_u32(line.substr(0, digits));
        entry.command = std::string(trim_start(line.substr(digits)));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<ProcessCwd> parse_lsof(std::string_view out) {
    std::vector<ProcessCwd> cwds;
    std::optional<uint32_t> current;
    for (std::string_view line : split_output_lines(out)) {
        if (line.empty()) continue;
        if (line[0] == 'p') {
            current = parse_u32(line.substr(1));
        } else if (line[0] == 'n' && current) {
            cwds.push_back({*current, std::string(line.substr(1))});
        }
    }
    return cwds;
}

std::unique_ptr<ProcessLister> make_tool_process_lister() {
    return std::make_unique<ToolProcessLister>();
}

}  // namespace tinkerholt::sys

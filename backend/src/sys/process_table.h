#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tinkerholt::sys {

// One process as the process listing shows it.
struct ProcessEntry {
    std::optional<uint32_t> pid;  // absent when the listed id does not fit 32 bits
    std::string command;          // the full command line as text (arguments joined by spaces)
};

// One working-folder record: the process and its current working folder
// (or a file it holds open), taken exactly as the source reports it.
struct ProcessCwd {
    uint32_t pid = 0;
    std::string path;
    bool operator==(const ProcessCwd&) const = default;
};

// Lists processes and their working folders. Two sources: the `ps`/`lsof`
// tools (parsed text, as on macOS) and Linux's /proc. Both produce the same
// records and feed one implementation of the detection rules.
class ProcessLister {
public:
    virtual ~ProcessLister() = default;

    // Every process with its command line; nullopt when the listing could not
    // be taken at all (the tool could not start).
    virtual std::optional<std::vector<ProcessEntry>> list() = 0;

    // Working folders of the processes whose command name begins with
    // `name` ("claude", "codex", "node"), restricted by the caller to `pids`
    // when the source can do so cheaply (callers still filter). Entries keep
    // the source's order and multiplicity. nullopt when the source could not
    // be read at all.
    virtual std::optional<std::vector<ProcessCwd>> cwds(const std::unordered_set<uint32_t>& pids,
                                                        std::string_view name) = 0;

    // The files that the processes of `pids` whose command name begins with
    // `name` hold open and whose path ends in `suffix`, one record per open
    // file (callers still filter by pid). A source that cannot tell knows of
    // none.
    virtual std::optional<std::vector<ProcessCwd>> open_files(const std::unordered_set<uint32_t>&,
                                                              std::string_view, std::string_view) {
        return std::vector<ProcessCwd>{};
    }
};

// Reads one process's launch environment and controlling terminal.
class ProcessInspector {
public:
    virtual ~ProcessInspector() = default;

    // The launch environment as ordered (name, value) pairs; nullopt when it
    // cannot be read.
    virtual std::optional<std::vector<std::pair<std::string, std::string>>> environment(
        uint32_t pid) = 0;

    // The controlling terminal as the listing prints it ("ttys003", "pts/3";
    // "?" or "??" or empty when there is none); nullopt when it cannot be read.
    virtual std::optional<std::string> terminal(uint32_t pid) = 0;
};

// The tool-based sources (ps, lsof), run by bare name with LC_ALL and LANG
// set to en_US.UTF-8.
std::unique_ptr<ProcessLister> make_tool_process_lister();
std::unique_ptr<ProcessInspector> make_tool_process_inspector();

// Linux /proc sources.
std::unique_ptr<ProcessLister> make_proc_process_lister(std::string proc_root = "/proc");
std::unique_ptr<ProcessInspector> make_proc_process_inspector(std::string proc_root = "/proc");

// The sources this build uses (chosen by the build: /proc on Linux, the
// tools elsewhere).
std::unique_ptr<ProcessLister> make_default_process_lister();
std::unique_ptr<ProcessInspector> make_default_process_inspector();

}  // namespace tinkerholt::sys

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sys/process_table.h"

namespace tinkerholt {

// One scan of the running agent processes.
struct LiveClaude {
    std::unordered_set<std::string> session_ids;
    std::unordered_map<std::string, uint32_t> cwd_counts;
};

// Scans the process table afresh. Never fails: a tool that cannot run shows
// as missing entries.
LiveClaude live_claude();

// The same rules over records from the given source.
LiveClaude live_claude(sys::ProcessLister& lister);

// The process-wide set of session ids found live at least once this run.
void ever_live_add(const std::unordered_set<std::string>& ids);
std::unordered_set<std::string> ever_live_copy();

}  // namespace tinkerholt

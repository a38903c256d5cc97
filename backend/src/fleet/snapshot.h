#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "fleet/live.h"
#include "sessions/session.h"

namespace tinkerholt {

// Copies every session with its state derived (store order, not fleet order).
std::vector<Session> snapshot(const StoreHandle& store);

// The same with the scan, the time and the transcripts folder given.
std::vector<Session> snapshot(const StoreHandle& store, const LiveClaude& live, uint64_t now_ms,
                              const std::optional<std::filesystem::path>& root);

// Rank of a state in fleet order (0 waiting ... 4 anything else).
int state_rank(std::string_view state);

// Fleet order: waiting, working, thinking, idle, then the rest; within a
// rank the most recent first. Stable.
void sort_fleet(std::vector<Session>& sessions);

}  // namespace tinkerholt

#pragma once

#include <vector>

#include "sessions/session.h"

namespace tinkerholt {

// Copies every session with its state derived (store order, not fleet order).
std::vector<Session> snapshot(const StoreHandle& store);

// Fleet order: waiting, working, thinking, idle, then the rest; within a
// rank the most recent first. Stable.
void sort_fleet(std::vector<Session>& sessions);

}  // namespace tinkerholt

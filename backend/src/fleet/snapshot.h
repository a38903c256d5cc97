#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "sessions/session.h"

namespace tinkerholt {

// The fleet as it stands at one moment.
struct FleetView {
    std::vector<Session> sessions;  // store order, each with its state derived
    // The ids this view took as live (by id, or by folder for the sessions
    // standing for a folder's agents); the caller records them as ever live.
    std::vector<std::string> live_keys;
};

// Derives every session's state from the store, one process scan, the
// sessions ever seen live and the time. Reads nothing else and changes
// nothing: copies only.
FleetView snapshot(const Store& store, const Scan& scan, const EverLive& ever, uint64_t now_ms);

// Rank of a state in fleet order (0 waiting ... 4 anything else).
int state_rank(State state);

// Fleet order: waiting, working, thinking, idle, then the rest; within a
// rank the most recent first. Stable.
void sort_fleet(std::vector<Session>& sessions);

// The sessions in fleet order, without moving them.
std::vector<const Session*> fleet_order(const std::vector<Session>& sessions);
std::vector<const Session*> fleet_order(const std::vector<const Session*>& sessions);

}  // namespace tinkerholt

#pragma once

#include <chrono>

#include "app/front_end.h"
#include "app/runner.h"
#include "fleet/publish.h"
#include "ports/bridge.h"
#include "remote/hosts.h"

namespace tinkerholt {

// One runner per kind of command that waits on a tool or the network.
struct CommandRunners {
    CommandRunner focus;
    CommandRunner update;
    CommandRunner usage;
    CommandRunner open;

    // Stops them all, within about `limit` together. False when a call did
    // not give up in time.
    bool stop(std::chrono::milliseconds limit);
};

// Registers the page's commands. `refresh` and `purge_stale` are served by
// the fleet worker and answer once it has published; `focus_session`,
// `check_update`, `refresh_usage` and `open_external` run on their runners;
// `set_lang` sets the app's language and has `front` relabel. Everything
// passed in must outlive the bridge's use, or the runners and the worker
// must be stopped first.
void register_commands(Bridge& bridge, FrontEnd& front, FleetWorker& fleet,
                       CommandRunners& runners);

// The commands that reach other machines: `focus_remote` (keys `host`,
// `sessionId`, `cwd`) focuses a session through its host's feed, on the
// focus runner, and brings this machine's terminal that runs an ssh to that
// host to the front; `purge_stale` clears the finished sessions of every
// host as well as this machine's.
void register_remote_commands(Bridge& bridge, FleetWorker& fleet, remote::RemoteHosts& hosts,
                              CommandRunners& runners);

}  // namespace tinkerholt

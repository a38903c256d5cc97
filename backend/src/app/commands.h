#pragma once

#include <chrono>

#include "app/front_end.h"
#include "app/runner.h"
#include "app/typing_command.h"
#include "fleet/publish.h"
#include "hooks/answers.h"
#include "ports/bridge.h"
#include "remote/hosts.h"
#include "sys/result.h"

namespace tinkerholt {

// One runner per kind of command that waits on a tool or the network.
struct CommandRunners {
    CommandRunner focus;
    CommandRunner update;
    CommandRunner usage;
    CommandRunner open;
    // Replies and choices typed from the village, each in its turn: none is
    // dropped for a later one.
    CommandRunner typing{32};

    // Stops them all, within about `limit` together. False when a call did
    // not give up in time.
    bool stop(std::chrono::milliseconds limit);
};

// What the commands work on. Everything here must outlive the bridge's use,
// or the runners and the worker must be stopped first.
struct CommandDeps {
    FrontEnd& front;
    LocalFleet& fleet;
    CommandRunners& runners;
    // The other machines; none: this one alone.
    remote::RemoteHosts* hosts = nullptr;
    // The permission prompts the village answers; none: they are not.
    hooks::AnswerBroker* answers = nullptr;
    // Whether replies and choices are typed into the agents' terminals.
    Typing typing = Typing::Off;
};

// How long purge_stale waits for the other machines' counts: a host that
// does not answer by then adds nothing to the count.
inline constexpr std::chrono::milliseconds kHostPurgeWait{3000};

// The command table of the page and of other machines (through the feed):
// every command, once, with who may call it and where it runs. Fails naming
// a command registered twice.
Result<void> register_commands(Bridge& bridge, const CommandDeps& deps);

}  // namespace tinkerholt

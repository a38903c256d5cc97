#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/event_channel.h"
#include "remote/feed_protocol.h"

namespace tinkerholt {

struct FeedOptions {
    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
    // What the fleet is computed from; none: this machine's.
    std::optional<FleetInputs> inputs;
    // The name the greeting gives; empty: this machine's host name.
    std::string host_name;
    // Messages longer than this go out in several lines.
    size_t piece = remote::kFeedPiece;
};

// `tinkerholt feed`: this machine's fleet for another machine, which runs it
// through ssh. Writes the greeting, then runs the app (start_app) behind a
// front end of standard input and output: the fleet as the event channel
// sends it (whole, named again, or patched), and the answers to the commands
// offered to other machines that come in on `in`, until `in` closes or
// `out` is gone. Opens no port, follows no hosts, fetches no usage. Returns
// the exit status.
int run_feed(FeedOptions options);

// The lines that carry `delivery`: its message, or, when that is longer than
// `piece`, the message cut between elements of its payload (or refs) into
// lines of about that size, each but the last marked "more":true.
std::vector<std::string> feed_lines(const Delivery& delivery, size_t piece);

}  // namespace tinkerholt

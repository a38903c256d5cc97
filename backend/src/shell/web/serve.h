#pragma once

#include <string>

namespace tinkerholt {

// `tinkerholt serve`: the village for a browser, on `listen` (HOST:PORT),
// until SIGINT or SIGTERM. `open` also opens the address on this machine.
// Returns the exit status.
int run_serve(const std::string& listen, bool open);

}  // namespace tinkerholt

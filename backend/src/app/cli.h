#pragma once

namespace tinkerholt {

// The program: parses the command line and runs the desktop app or one of
// the subcommands. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace tinkerholt

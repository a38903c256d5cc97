#pragma once

namespace tinkerholt {

// Runs the desktop app (window, tray, workers) until Quit. Returns the exit
// status. Provided by the platform shell.
int run_desktop(int argc, char** argv);

}  // namespace tinkerholt

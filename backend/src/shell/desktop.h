#pragma once

#include <string>

namespace tinkerholt {

// Runs the desktop app (window, tray, workers) until Quit. Returns the exit
// status. Provided by the platform shell.
int run_desktop(int argc, char** argv);

// One line on whether the desktop window would draw with GL layers here and
// why ("GL layers: off (no GPU render node)"); empty in a build without the
// desktop window or when its module cannot be loaded.
std::string describe_gl_layers();

}  // namespace tinkerholt

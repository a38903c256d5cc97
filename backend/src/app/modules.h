#pragma once

#include <string>

namespace tinkerholt {

// How `tinkerholt serve` was asked to run.
struct ServeOptions {
    std::string listen = "127.0.0.1:7391";  // HOST:PORT
    bool open = false;                      // also open the address on this machine
    bool new_token = false;                 // replace the token kept between starts
    bool answers = false;                   // answer permission prompts from the page
};

// The desktop app (window, tray, workers) until Quit, from the desktop
// module. Returns the exit status.
int run_desktop(int argc, char** argv);

// One line on whether the desktop window would draw with GL layers here and
// why ("GL layers: off (no GPU render node)"); empty in a build without the
// desktop window or when its module cannot be loaded.
std::string describe_gl_layers();

// Browser mode until SIGINT or SIGTERM, from the browser-mode module.
// Returns the exit status.
int run_serve(const ServeOptions& options);

// `tinkerholt feed` until its input closes: the feed front end, linked into
// the executable. Returns the exit status.
int run_feed_command();

// What the modules export, by these names.
inline constexpr const char* kDesktopEntry = "tinkerholt_desktop_main";
inline constexpr const char* kServeEntry = "tinkerholt_serve_main";
inline constexpr const char* kDesktopGlLayersEntry = "tinkerholt_desktop_gl_layers";
using DesktopEntry = int (*)(int argc, char** argv);
using ServeEntry = int (*)(const ServeOptions* options);
using DesktopGlLayersEntry = const char* (*)();

}  // namespace tinkerholt

#pragma once

namespace tinkerholt::gtk {

// The desktop app: window, tray and notifications until Quit. Returns the
// exit status.
int run_window_app(int argc, char** argv);

}  // namespace tinkerholt::gtk

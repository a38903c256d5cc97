#pragma once

#include <functional>
#include <string>

#include "ports/sink.h"

namespace tinkerholt {

// What the app needs from the front end it runs in (the desktop window, or
// browser mode's server): the sink for what it publishes, and its UI thread.
class FrontEnd : public FleetSink {
public:
    // Runs `work` on the UI thread (the main loop), later.
    virtual void post(std::function<void()> work) = 0;

    // The app's language changed: relabel what the front end itself shows
    // in it (the tray menu). UI thread.
    virtual void relabel() {}
};

// The tray menu's items in `lang` (the app's, for the desktop).
struct TrayLabels {
    std::string open;
    std::string quit;
    std::string autostart;
};
TrayLabels tray_labels(Lang lang);

}  // namespace tinkerholt

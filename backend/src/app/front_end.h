#pragma once

#include <functional>
#include <string>

#include "app/motion_mode.h"
#include "ports/sink.h"

namespace tinkerholt {

// Where the web addresses the page asks for (open_external) open.
enum class Links {
    OpenedHere,       // on this machine, in its default browser
    OpenedByThePage,  // in the page's own browser, a tab of which the page is
};

// What the app needs from the front end it runs in (the desktop window,
// browser mode's server, the feed): the sink for what it publishes, and its
// UI thread.
class FrontEnd : public FleetSink {
public:
    // Runs `work` on the UI thread (the main loop), later.
    virtual void post(std::function<void()> work) = 0;

    virtual Links links() const { return Links::OpenedHere; }

    // The page moves as `motion` says: show it where the front end offers
    // the choice (the tray menu). UI thread.
    virtual void show_motion(Motion) {}
};

// The tray menu's items in `lang` (the app's, for the desktop).
struct TrayLabels {
    std::string open;
    std::string quit;
    std::string autostart;
};
TrayLabels tray_labels(Lang lang);

}  // namespace tinkerholt

#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tinkerholt {

// The agent a notification is about: what its "Show" action focuses.
struct NotifyTarget {
    std::string session_id;  // the session to focus (a subagent's parent)
    std::string cwd;
};

// What the core needs from the desktop it runs in. One implementation per
// platform; tests use a recording fake. Every method may be called from any
// thread unless it says otherwise; none of them reports failure, since the
// core has nothing useful to do about a missing tray or notification service.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event with a JSON text payload to every listener of the page.
    // Events sent before the page listens, or while the window is hidden, are
    // kept (the newest of each name) and delivered when it listens and shows.
    virtual void emit(const std::string& event, std::string payload_json) = 0;

    // Shows `title` beside the tray icon, or nothing when it is empty.
    virtual void set_tray_title(std::optional<std::string> title) = 0;

    // Relabels the tray menu's Open and Quit items.
    virtual void set_menu_labels(std::string open, std::string quit) = 0;

    // A system notification with a title and a body and nothing else.
    virtual void notify(std::string title, std::string body) = 0;

    // The same about one agent: where the notification service supports
    // actions, it carries a "Show" action that focuses the agent's terminal,
    // and activating it opens the window. By default a plain notification.
    virtual void notify(std::string title, std::string body, NotifyTarget target) {
        (void)target;
        notify(std::move(title), std::move(body));
    }

    // Shows the main window, un-minimised and focused.
    virtual void show_main_window() = 0;

    // Runs `work` on the UI thread, later.
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace tinkerholt

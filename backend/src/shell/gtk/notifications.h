#pragma once

#include <libnotify/notify.h>

#include <deque>
#include <functional>
#include <string>

#include "app/front_end.h"
#include "shell/gtk/test_control.h"

namespace tinkerholt::gtk {

// System notifications through libnotify. The waiting notification can
// carry a "Show" action that focuses the agent's terminal, and "Allow",
// "Deny" and (where the prompt offers one) "Always allow" actions that
// answer its permission prompt.
class Notifications {
public:
    struct Actions {
        std::function<void()> open;                      // show the main window
        std::function<void(const NotifyTarget&)> focus;  // its "Show"
        // Its "Allow", "Deny" and "Always allow": the prompt's agent and
        // request, "allow", "deny" or "always".
        std::function<void(const NotifyTarget&, const std::string&)> answer;
    };

    Notifications(FrontEnd& front, TestControl& control) : m_front(front), m_control(control) {}
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // UI thread; the handlers run there too.
    void set_actions(Actions actions) { m_actions = std::move(actions); }

    // Shows `notice` in the app's language. Any thread.
    void notify(Notice notice);

private:
    struct ActionData {
        Notifications* self;
        NotifyTarget target;
    };
    // The C callbacks: each forwards to the notifications and lets no
    // exception out.
    static void show_action(NotifyNotification* note, char* action, gpointer data);
    static void answer_action(NotifyNotification* note, char* action, gpointer data);
    static void open_action(NotifyNotification* note, char* action, gpointer data);
    static void free_data(gpointer data);
    static void closed(NotifyNotification* note, gpointer self);

    void show(const std::string& title, const std::string& body, Lang lang,
              const NotifyTarget& target);

    FrontEnd& m_front;  // its UI thread
    TestControl& m_control;
    Actions m_actions;
    std::deque<NotifyNotification*> m_live;  // kept alive awaiting an action
    bool m_said_unavailable = false;
};

}  // namespace tinkerholt::gtk

// System notifications through libnotify.
#include <libnotify/notify.h>

#include "shell/gtk/glib_util.h"
#include "shell/gtk/gtk_shell.h"

namespace tinkerholt::gtk {

void GtkShell::notify(std::string title, std::string body) {
    post([this, title = std::move(title), body = std::move(body)] {
        report("notify " + title + " | " + body);
        if (!notify_is_initted()) return;
        GObjectPtr<NotifyNotification> note(
            notify_notification_new(title.c_str(), body.c_str(), nullptr));
        GError* error = nullptr;
        if (!notify_notification_show(note.get(), &error)) {
            // Keep trying on later transitions: the service may start after us.
            warn_once(m_said_no_notifications, "notifications unavailable: " + one_line(error));
            g_clear_error(&error);
        }
    });
}

}  // namespace tinkerholt::gtk

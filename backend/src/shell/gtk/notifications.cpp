// System notifications through libnotify; the waiting notification can carry
// a "Show" action that focuses the agent's terminal, and "Allow" and "Deny"
// actions that answer its permission prompt.
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "ports/lang.h"
#include "shell/gtk/glib_util.h"
#include "shell/gtk/gtk_shell.h"

namespace tinkerholt::gtk {

namespace {

// Notifications kept alive for their actions; the oldest go beyond this.
constexpr size_t kLiveNoteLimit = 32;

bool service_has_actions() {
    bool found = false;
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c; c = c->next) {
        if (c->data && std::strcmp(static_cast<const char*>(c->data), "actions") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
}

struct ActionData {
    GtkShell* shell;
    NotifyTarget target;
};

}  // namespace

struct NotificationCallbacks {
    static void show(NotifyNotification*, char*, gpointer data) {
        auto* d = static_cast<ActionData*>(data);
        d->shell->report("notify-action show " + d->target.session_id);
        if (d->shell->m_focus_handler) d->shell->m_focus_handler(d->target);
    }

    // Allow or Deny: the action's name is the decision.
    static void answer(NotifyNotification*, char* action, gpointer data) {
        auto* d = static_cast<ActionData*>(data);
        const std::string decision = action ? action : "";
        d->shell->report("notify-action " + decision + " " + d->target.request_id);
        if (d->shell->m_answer_handler) d->shell->m_answer_handler(d->target.request_id, decision);
    }

    static void open(NotifyNotification*, char*, gpointer data) {
        auto* d = static_cast<ActionData*>(data);
        d->shell->report("notify-action open");
        d->shell->show_main_window();
    }

    static void free_data(gpointer data) { delete static_cast<ActionData*>(data); }

    static void closed(NotifyNotification* note, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::erase_if(self->m_live_notes, [&](void* kept) {
            if (kept != note) return false;
            g_object_unref(note);
            return true;
        });
    }
};

void GtkShell::tell_action_failed(std::string why) {
    post([this, why = std::move(why)] {
        // The window in sight shows it as a click in it would; otherwise the
        // user is looking where the notification was.
        if (m_page_ready && m_window && gtk_widget_get_visible(m_window) && m_seen) {
            report("action-failed toast " + why);
            // News once: a page loaded later does not show it again.
            m_channel.put(
                publish_event("toast",
                              nlohmann::json{{"text", why}, {"ok", false}}.dump(
                                  -1, ' ', false, nlohmann::json::error_handler_t::replace),
                              false));
            deliver_held();
            return;
        }
        report("action-failed note " + why);
        if (!notify_is_initted()) return;
        const bool ja = app_lang() == Lang::Ja;
        GObjectPtr<NotifyNotification> note(
            notify_notification_new(ja ? "エージェントのターミナルを表示できませんでした"
                                       : "Couldn't show the agent's terminal",
                                    why.c_str(), nullptr));
        notify_notification_show(note.get(), nullptr);
    });
}

void GtkShell::notify(Notice notice) {
    // The desktop shows every text in the app's one language.
    const Lang lang = app_lang();
    std::string title = notice.title.in(lang);
    std::string body = notice.body.in(lang);
    NotifyTarget target = notice.target.value_or(NotifyTarget{});
    post([this, lang, title = std::move(title), body = std::move(body),
          target = std::move(target)] {
        report("notify " + title + " | " + body);
        if (!notify_is_initted()) return;
        GObjectPtr<NotifyNotification> note(
            notify_notification_new(title.c_str(), body.c_str(), nullptr));
        bool actions = !target.session_id.empty() && service_has_actions();
        if (actions) {
            notify_notification_add_action(
                note.get(), "default", lang == Lang::Ja ? "開く" : "Open",
                NotificationCallbacks::open, new ActionData{this, target},
                NotificationCallbacks::free_data);
            notify_notification_add_action(
                note.get(), "show", lang == Lang::Ja ? "表示" : "Show", NotificationCallbacks::show,
                new ActionData{this, target}, NotificationCallbacks::free_data);
        }
        if (actions && !target.request_id.empty()) {
            // A permission prompt the village can answer, from here too.
            notify_notification_add_action(note.get(), "allow", lang == Lang::Ja ? "許可" : "Allow",
                                           NotificationCallbacks::answer,
                                           new ActionData{this, target},
                                           NotificationCallbacks::free_data);
            notify_notification_add_action(note.get(), "deny", lang == Lang::Ja ? "拒否" : "Deny",
                                           NotificationCallbacks::answer,
                                           new ActionData{this, target},
                                           NotificationCallbacks::free_data);
        }
        GError* error = nullptr;
        if (!notify_notification_show(note.get(), &error)) {
            // Keep trying on later transitions: the service may start after us.
            warn_once(m_said_no_notifications, "notifications unavailable: " + one_line(error));
            g_clear_error(&error);
            return;
        }
        if (!actions) return;
        // Actions only arrive while the notification object lives.
        g_signal_connect(note.get(), "closed", G_CALLBACK(NotificationCallbacks::closed), this);
        m_live_notes.push_back(note.release());
        if (m_live_notes.size() > kLiveNoteLimit) {
            g_object_unref(m_live_notes.front());
            m_live_notes.pop_front();
        }
    });
}

}  // namespace tinkerholt::gtk

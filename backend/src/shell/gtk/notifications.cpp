// System notifications through libnotify; the waiting notification can carry
// a "Show" action that focuses the agent's terminal, and "Allow", "Deny" and
// "Always allow" actions that answer its permission prompt.
#include "shell/gtk/notifications.h"

#include <cstring>

#include "ports/lang.h"
#include "shell/gtk/glib_util.h"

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

}  // namespace

Notifications::~Notifications() {
    for (NotifyNotification* note : m_live) g_object_unref(note);
}

void Notifications::show_action(NotifyNotification*, char*, gpointer data) {
    auto* d = static_cast<ActionData*>(data);
    d->self->m_control.report("notify-action show " + d->target.session_id);
    if (d->self->m_actions.focus) d->self->m_actions.focus(d->target);
}

// Allow, Deny or Always allow: the action's name is the decision.
void Notifications::answer_action(NotifyNotification*, char* action, gpointer data) {
    auto* d = static_cast<ActionData*>(data);
    const std::string decision = action ? action : "";
    d->self->m_control.report("notify-action " + decision + " " + d->target.request_id);
    if (d->self->m_actions.answer) d->self->m_actions.answer(d->target, decision);
}

void Notifications::open_action(NotifyNotification*, char*, gpointer data) {
    auto* d = static_cast<ActionData*>(data);
    d->self->m_control.report("notify-action open");
    if (d->self->m_actions.open) d->self->m_actions.open();
}

void Notifications::free_data(gpointer data) { delete static_cast<ActionData*>(data); }

void Notifications::closed(NotifyNotification* note, gpointer data) {
    auto* self = static_cast<Notifications*>(data);
    std::erase_if(self->m_live, [&](NotifyNotification* kept) {
        if (kept != note) return false;
        g_object_unref(note);
        return true;
    });
}

void Notifications::notify(Notice notice) {
    // The desktop shows every text in the app's one language.
    const Lang lang = app_lang();
    std::string title = notice.title.in(lang);
    std::string body = notice.body.in(lang);
    NotifyTarget target = notice.target.value_or(NotifyTarget{});
    m_front.post([this, lang, title = std::move(title), body = std::move(body),
                  target = std::move(target)] { show(title, body, lang, target); });
}

void Notifications::show(const std::string& title, const std::string& body, Lang lang,
                         const NotifyTarget& target) {
    m_control.report("notify " + title + " | " + body);
    if (!notify_is_initted()) return;
    GObjectPtr<NotifyNotification> note(
        notify_notification_new(title.c_str(), body.c_str(), nullptr));
    bool actions = !target.session_id.empty() && service_has_actions();
    if (actions) {
        notify_notification_add_action(note.get(), "default", lang == Lang::Ja ? "開く" : "Open",
                                       open_action, new ActionData{this, target}, free_data);
        notify_notification_add_action(note.get(), "show", lang == Lang::Ja ? "表示" : "Show",
                                       show_action, new ActionData{this, target}, free_data);
    }
    if (actions && !target.request_id.empty()) {
        // A permission prompt the village can answer, from here too.
        notify_notification_add_action(note.get(), "allow", lang == Lang::Ja ? "許可" : "Allow",
                                       answer_action, new ActionData{this, target}, free_data);
        notify_notification_add_action(note.get(), "deny", lang == Lang::Ja ? "拒否" : "Deny",
                                       answer_action, new ActionData{this, target}, free_data);
        if (target.always) {
            notify_notification_add_action(note.get(), "always",
                                           lang == Lang::Ja ? "常に許可" : "Always allow",
                                           answer_action, new ActionData{this, target}, free_data);
        }
    }
    GError* error = nullptr;
    if (!notify_notification_show(note.get(), &error)) {
        // Keep trying on later transitions: the service may start after us.
        m_control.warn_once(m_said_unavailable, "notifications unavailable: " + one_line(error));
        g_clear_error(&error);
        return;
    }
    if (!actions) return;
    // Actions only arrive while the notification object lives.
    g_signal_connect(note.get(), "closed", G_CALLBACK(closed), this);
    m_live.push_back(note.release());
    if (m_live.size() > kLiveNoteLimit) {
        g_object_unref(m_live.front());
        m_live.pop_front();
    }
}

}  // namespace tinkerholt::gtk

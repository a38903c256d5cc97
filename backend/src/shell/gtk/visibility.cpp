// Whether the main window can be seen. WebKit itself stops drawing a page
// whose window is hidden or minimised; a window fully covered by others
// (X11 without a compositing manager reports this) or behind the screen
// saver or lock screen it keeps drawing, so the view is unshown then. While
// the window cannot be seen, events for the page wait.
#include "shell/gtk/window.h"

namespace tinkerholt::gtk {

namespace {

// The screen savers that announce themselves on the session bus.
constexpr const char* kScreenSavers[] = {
    "org.freedesktop.ScreenSaver",
    "org.gnome.ScreenSaver",
    "org.mate.ScreenSaver",
    "org.cinnamon.ScreenSaver",
};

}  // namespace

gboolean MainWindow::visibility_changed(GtkWidget*, GdkEventVisibility* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->m_obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
    self->update_seen();
    return FALSE;
}

gboolean MainWindow::state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->m_iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    self->update_seen();
    return FALSE;
}

void MainWindow::saver_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean active = FALSE;
    g_variant_get(parameters, "(b)", &active);
    auto* self = static_cast<MainWindow*>(data);
    self->m_saver_active = active;
    self->update_seen();
}

void MainWindow::watch_visibility() {
    gtk_widget_add_events(m_window, GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(m_window, "visibility-notify-event", G_CALLBACK(visibility_changed), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(state_changed), this);
    if (!m_bus) return;
    for (const char* iface : kScreenSavers) {
        m_saver_subscriptions.push_back(g_dbus_connection_signal_subscribe(
            m_bus, nullptr, iface, "ActiveChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            saver_changed, this, nullptr));
    }
}

void MainWindow::update_seen() {
    if (!m_view) return;
    const bool covered = m_obscured || m_saver_active;
    if (covered != m_view_unshown) {
        m_view_unshown = covered;
        // Unmapping the view keeps its size and place in the window; mapping
        // it again shows the page at once, where it stopped.
        gtk_widget_set_child_visible(m_view, !covered);
    }
    // Events wait, newest of each kind, while nobody sees the page, as they
    // do for a hidden window.
    const bool seen = !covered && !m_iconified;
    if (seen == m_seen) return;
    m_seen = seen;
    m_control.report(seen ? "seen" : "unseen");
    if (seen && m_on_seen) m_on_seen();
}

}  // namespace tinkerholt::gtk

// The main window: its size, close-to-hide and showing it again.
#include "shell/gtk/window.h"

namespace tinkerholt::gtk {

MainWindow::~MainWindow() {
    for (unsigned id : m_saver_subscriptions) g_dbus_connection_signal_unsubscribe(m_bus, id);
    if (m_window) gtk_widget_destroy(m_window);
}

void MainWindow::create(GtkWidget* view, GDBusConnection* bus) {
    m_view = view;
    m_bus = bus;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), "Tinkerholt");
    gtk_window_set_default_size(GTK_WINDOW(m_window), 1120, 760);
    GdkGeometry hints{};
    hints.min_width = 720;
    hints.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(m_window), view);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(close_requested), this);
    watch_visibility();

    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

gboolean MainWindow::close_requested(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // Closing never ends the app: it keeps tracking in the background. With
    // a tray to bring it back the window hides; without one it only
    // minimises, so it stays in the task bar.
    if (self->m_tray_present && self->m_tray_present()) {
        gtk_widget_hide(window);
        self->m_control.report("hidden");
    } else {
        gtk_window_iconify(GTK_WINDOW(window));
        self->m_control.report("minimised");
    }
    return TRUE;
}

void MainWindow::present() {
    if (!m_window) return;
    gtk_widget_show(m_window);
    gtk_window_deiconify(GTK_WINDOW(m_window));
    gtk_window_present(GTK_WINDOW(m_window));
}

bool MainWindow::minimise_if_hidden() {
    if (!m_window || gtk_widget_get_visible(m_window)) return false;
    gtk_window_iconify(GTK_WINDOW(m_window));
    gtk_widget_show(m_window);
    return true;
}

void MainWindow::close() {
    if (m_window) gtk_window_close(GTK_WINDOW(m_window));
}

void MainWindow::resize(int width, int height) {
    if (m_window) gtk_window_resize(GTK_WINDOW(m_window), width, height);
}

bool MainWindow::visible() const { return m_window && gtk_widget_get_visible(m_window); }

}  // namespace tinkerholt::gtk

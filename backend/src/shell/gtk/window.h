#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "shell/gtk/test_control.h"

namespace tinkerholt::gtk {

// The main window: its size, close-to-hide, showing it again, and whether
// anyone can see it. WebKit itself stops drawing a page whose window is
// hidden or minimised; a window fully covered by others (X11 without a
// compositing manager reports this) or behind the screen saver or lock
// screen it keeps drawing, so the view is unshown then. UI thread.
class MainWindow {
public:
    explicit MainWindow(TestControl& control) : m_control(control) {}
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the window around `view` and shows it; follows the screen
    // saver on `bus` (may be null).
    void create(GtkWidget* view, GDBusConnection* bus);

    // Whether closing may hide the window (a tray is there to bring it
    // back); otherwise it is minimised, so it stays in the task bar.
    void set_hides_to(std::function<bool()> tray_present) {
        m_tray_present = std::move(tray_present);
    }
    // Called when the window can be seen again.
    void set_on_seen(std::function<void()> seen) { m_on_seen = std::move(seen); }

    // Shown, un-minimised and focused.
    void present();
    // A hidden window put in the task bar, minimised (no tray can bring it
    // back). False when it was not hidden.
    bool minimise_if_hidden();
    void close();
    void resize(int width, int height);

    bool visible() const;
    // Visible, and not minimised, covered or behind the screen saver.
    bool seen() const { return visible() && m_seen; }
    GtkWidget* widget() const { return m_window; }

private:
    // The C callbacks: each forwards to the window and lets no exception out.
    static gboolean close_requested(GtkWidget* window, GdkEvent* event, gpointer self);
    static gboolean visibility_changed(GtkWidget* window, GdkEventVisibility* event, gpointer self);
    static gboolean state_changed(GtkWidget* window, GdkEventWindowState* event, gpointer self);
    static void saver_changed(GDBusConnection* bus, const gchar* sender, const gchar* path,
                              const gchar* iface, const gchar* signal, GVariant* parameters,
                              gpointer self);
    void watch_visibility();
    void update_seen();

    TestControl& m_control;
    std::function<bool()> m_tray_present;
    std::function<void()> m_on_seen;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_view = nullptr;
    GDBusConnection* m_bus = nullptr;  // the shell's
    bool m_obscured = false;           // fully covered by other windows (X11)
    bool m_saver_active = false;       // the screen saver or lock screen is up
    bool m_iconified = false;
    bool m_view_unshown = false;
    bool m_seen = true;  // none of the above
    std::vector<unsigned> m_saver_subscriptions;
};

}  // namespace tinkerholt::gtk

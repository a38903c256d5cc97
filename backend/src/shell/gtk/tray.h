#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/gtk/motion_menu.h"
#include "shell/gtk/test_control.h"

namespace tinkerholt::gtk {

// The tray icon (AppIndicator) with its menu (Open, Start at login, Motion,
// Quit) and label, and the watch on the tray host that says once when there
// is none.
// UI thread.
class Tray {
public:
    struct Actions {
        std::function<void()> open;  // show the main window
        std::function<void()> quit;  // end the app
        // The tray host went away: a hidden window could never come back.
        std::function<void()> host_gone;
        std::function<void(Motion)> motion;  // a motion mode chosen
    };

    Tray(TestControl& control, std::optional<std::filesystem::path> icon_theme_dir)
        : m_control(control), m_icon_theme_dir(std::move(icon_theme_dir)) {}
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Builds the menu, and the icon when there is a session bus.
    void create(GDBusConnection* bus, Actions actions);

    // Whether a tray host is there to bring a hidden window back.
    bool has_host() const { return m_host; }
    // The label beside the icon: the waiting count, or nothing.
    void set_label(const std::string& text);
    // The menu in the app's language.
    void relabel();
    // The motion mode the page uses, shown as chosen.
    void show_motion(Motion motion);

    // Test control: the menu's items, as if chosen.
    void choose_open();
    void choose_quit();
    // The label and the items' texts, for the test control's state.
    std::string label() const;
    std::string open_text() const;
    std::string quit_text() const;
    bool autostart_on() const;

private:
    // The C callbacks: each forwards to the tray and lets no exception out.
    static void menu_open(GtkMenuItem* item, gpointer self);
    static void menu_quit(GtkMenuItem* item, gpointer self);
    static void autostart_toggled(GtkCheckMenuItem* item, gpointer self);
    static void host_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                              gpointer self);
    static void host_vanished(GDBusConnection* bus, const gchar* name, gpointer self);

    TestControl& m_control;
    std::optional<std::filesystem::path> m_icon_theme_dir;
    Actions m_actions;
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
    GtkWidget* m_open_item = nullptr;
    GtkWidget* m_quit_item = nullptr;
    GtkWidget* m_autostart_item = nullptr;  // "Start at login", a check item
    MotionMenu m_motion;
    bool m_host = false;
    unsigned m_host_watch = 0;
    bool m_said_no_tray = false;
};

}  // namespace tinkerholt::gtk

// The tray icon (AppIndicator) with its Open/Quit menu and label, and the
// watch on the tray host that says once when there is none.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <iostream>

#include "app/autostart.h"
#include "shell/gtk/gtk_shell.h"

namespace tinkerholt::gtk {

namespace {

std::string open_label() { return tray_labels(app_lang()).open; }
std::string quit_label() { return tray_labels(app_lang()).quit; }
std::string autostart_label() { return tray_labels(app_lang()).autostart; }

// The program a login should start: this very executable, where it is
// installed.
std::filesystem::path this_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("tinkerholt") : exe;
}

}  // namespace

struct TrayCallbacks {
    static void menu_open(GtkMenuItem*, gpointer data) {
        static_cast<GtkShell*>(data)->show_main_window();
    }

    static void menu_quit(GtkMenuItem*, gpointer data) {
        static_cast<GtkShell*>(data)->m_exit_status = 0;
        gtk_main_quit();
    }

    static void autostart_toggled(GtkCheckMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        bool on = gtk_check_menu_item_get_active(item);
        auto path = autostart_entry_path();
        Result<void> done = path ? set_autostart(*path, on, this_program())
                                 : fail("no home folder for the autostart entry");
        if (!done) {
            std::cerr << "tinkerholt: " << done.error() << "\n";
            // Show what is really on disk.
            g_signal_handlers_block_by_func(item, (gpointer)autostart_toggled, data);
            gtk_check_menu_item_set_active(item, path && autostart_enabled(*path));
            g_signal_handlers_unblock_by_func(item, (gpointer)autostart_toggled, data);
        }
        self->report(std::string("autostart ") +
                     (gtk_check_menu_item_get_active(item) ? "on" : "off"));
    }

    static void tray_host_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->m_tray_host = true;
        self->report("tray-host");
    }

    static void tray_host_vanished(GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->m_tray_host = false;
        self->warn_once(self->m_said_no_tray, "no system tray found; use the window");
        // A window hidden behind a tray that is gone could never come back:
        // put it in the task bar, minimised.
        if (self->m_window && !gtk_widget_get_visible(self->m_window)) {
            gtk_window_iconify(GTK_WINDOW(self->m_window));
            gtk_widget_show(self->m_window);
            self->deliver_held();
            self->report("minimised");
        }
    }
};

void GtkShell::create_tray() {
    m_menu = gtk_menu_new();
    m_open_item = gtk_menu_item_new_with_label(open_label().c_str());
    m_quit_item = gtk_menu_item_new_with_label(quit_label().c_str());
    g_signal_connect(m_open_item, "activate", G_CALLBACK(TrayCallbacks::menu_open), this);
    g_signal_connect(m_quit_item, "activate", G_CALLBACK(TrayCallbacks::menu_quit), this);
    m_autostart_item = gtk_check_menu_item_new_with_label(autostart_label().c_str());
    auto entry = autostart_entry_path();
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m_autostart_item),
                                   entry && autostart_enabled(*entry));
    g_signal_connect(m_autostart_item, "toggled", G_CALLBACK(TrayCallbacks::autostart_toggled),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_autostart_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_quit_item);
    gtk_widget_show_all(m_menu);

    if (!m_bus) return;
    // The tray host may come and go with the desktop; the indicator finds it
    // again on its own. Only its absence needs saying, once.
    m_tray_watch = g_bus_watch_name_on_connection(
        m_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        TrayCallbacks::tray_host_appeared, TrayCallbacks::tray_host_vanished, this, nullptr);

    m_indicator =
        app_indicator_new("tinkerholt", "tinkerholt", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (m_options.icon_theme_dir) {
        app_indicator_set_icon_theme_path(m_indicator, m_options.icon_theme_dir->c_str());
    }
    app_indicator_set_title(m_indicator, "Tinkerholt");
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    // AppIndicator reports no left click; a middle click opens the window, and
    // the menu's Open item covers the rest.
    app_indicator_set_secondary_activate_target(m_indicator, m_open_item);
}

void GtkShell::set_badge(size_t waiting) {
    post([this, waiting] { set_tray_label(waiting > 0 ? std::to_string(waiting) : ""); });
}

void GtkShell::set_tray_label(const std::string& text) {
    if (m_indicator) app_indicator_set_label(m_indicator, text.c_str(), "999");
}

void GtkShell::relabel() {
    if (m_open_item) gtk_menu_item_set_label(GTK_MENU_ITEM(m_open_item), open_label().c_str());
    if (m_quit_item) gtk_menu_item_set_label(GTK_MENU_ITEM(m_quit_item), quit_label().c_str());
    if (m_autostart_item) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_autostart_item), autostart_label().c_str());
    }
}

}  // namespace tinkerholt::gtk

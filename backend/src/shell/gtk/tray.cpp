// The tray icon (AppIndicator) with its menu and label, and the watch on the
// tray host that says once when there is none.
#include "shell/gtk/tray.h"

#include <iostream>

#include "app/autostart.h"
#include "app/front_end.h"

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

std::string item_text(GtkWidget* item) {
    return item ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : "";
}

}  // namespace

Tray::~Tray() {
    if (m_host_watch) g_bus_unwatch_name(m_host_watch);
    if (m_indicator) g_object_unref(m_indicator);
}

void Tray::menu_open(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    if (self->m_actions.open) self->m_actions.open();
}

void Tray::menu_quit(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    if (self->m_actions.quit) self->m_actions.quit();
}

void Tray::autostart_toggled(GtkCheckMenuItem* item, gpointer data) {
    auto* self = static_cast<Tray*>(data);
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
    self->m_control.report(std::string("autostart ") +
                           (gtk_check_menu_item_get_active(item) ? "on" : "off"));
}

void Tray::host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->m_host = true;
    self->m_control.report("tray-host");
}

void Tray::host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->m_host = false;
    self->m_control.warn_once(self->m_said_no_tray, "no system tray found; use the window");
    if (self->m_actions.host_gone) self->m_actions.host_gone();
}

void Tray::create(GDBusConnection* bus, Actions actions) {
    m_actions = std::move(actions);
    m_menu = gtk_menu_new();
    m_open_item = gtk_menu_item_new_with_label(open_label().c_str());
    m_quit_item = gtk_menu_item_new_with_label(quit_label().c_str());
    g_signal_connect(m_open_item, "activate", G_CALLBACK(menu_open), this);
    g_signal_connect(m_quit_item, "activate", G_CALLBACK(menu_quit), this);
    m_autostart_item = gtk_check_menu_item_new_with_label(autostart_label().c_str());
    auto entry = autostart_entry_path();
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m_autostart_item),
                                   entry && autostart_enabled(*entry));
    g_signal_connect(m_autostart_item, "toggled", G_CALLBACK(autostart_toggled), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_autostart_item);
    m_motion.build(m_menu, [this](Motion motion) {
        m_control.report(std::string("motion chosen ") + motion_name(motion));
        if (m_actions.motion) m_actions.motion(motion);
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_quit_item);
    gtk_widget_show_all(m_menu);

    if (!bus) return;
    // The tray host may come and go with the desktop; the indicator finds it
    // again on its own. Only its absence needs saying, once.
    m_host_watch = g_bus_watch_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                  G_BUS_NAME_WATCHER_FLAGS_NONE, host_appeared,
                                                  host_vanished, this, nullptr);

    m_indicator =
        app_indicator_new("tinkerholt", "tinkerholt", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (m_icon_theme_dir) {
        app_indicator_set_icon_theme_path(m_indicator, m_icon_theme_dir->c_str());
    }
    app_indicator_set_title(m_indicator, "Tinkerholt");
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
    // AppIndicator reports no left click; a middle click opens the window, and
    // the menu's Open item covers the rest.
    app_indicator_set_secondary_activate_target(m_indicator, m_open_item);
}

void Tray::set_label(const std::string& text) {
    if (m_indicator) app_indicator_set_label(m_indicator, text.c_str(), "999");
}

void Tray::relabel() {
    if (m_open_item) gtk_menu_item_set_label(GTK_MENU_ITEM(m_open_item), open_label().c_str());
    if (m_quit_item) gtk_menu_item_set_label(GTK_MENU_ITEM(m_quit_item), quit_label().c_str());
    if (m_autostart_item) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_autostart_item), autostart_label().c_str());
    }
    m_motion.relabel();
}

void Tray::show_motion(Motion motion) {
    m_motion.show(motion);
    m_control.report(std::string("motion shown ") + motion_name(motion));
}

void Tray::choose_open() {
    if (m_open_item) gtk_menu_item_activate(GTK_MENU_ITEM(m_open_item));
}

void Tray::choose_quit() {
    if (m_quit_item) gtk_menu_item_activate(GTK_MENU_ITEM(m_quit_item));
}

std::string Tray::label() const {
    const char* label = m_indicator ? app_indicator_get_label(m_indicator) : nullptr;
    return label ? label : "";
}

std::string Tray::open_text() const { return item_text(m_open_item); }
std::string Tray::quit_text() const { return item_text(m_quit_item); }

bool Tray::autostart_on() const {
    return m_autostart_item &&
           gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(m_autostart_item));
}

}  // namespace tinkerholt::gtk

// The tray's Motion submenu: Full, Calm and Still as radio items.
#include "shell/gtk/motion_menu.h"

#include <gtk/gtk.h>

namespace tinkerholt::gtk {

void MotionMenu::toggled(GtkWidget* item, gpointer data) {
    // A radio item is toggled off and another on: only the one turned on
    // speaks.
    if (!gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) return;
    auto* self = static_cast<MotionMenu*>(data);
    for (size_t i = 0; i < self->m_modes.size(); ++i) {
        if (self->m_modes[i] == item && self->m_chosen) self->m_chosen(kMotions[i]);
    }
}

void MotionMenu::build(GtkWidget* menu, std::function<void(Motion)> chosen) {
    m_chosen = std::move(chosen);
    m_item = gtk_menu_item_new_with_label(motion_menu_label(app_lang()).c_str());
    GtkWidget* submenu = gtk_menu_new();
    GSList* group = nullptr;
    for (size_t i = 0; i < m_modes.size(); ++i) {
        m_modes[i] = gtk_radio_menu_item_new_with_label(
            group, motion_label(kMotions[i], app_lang()).c_str());
        group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(m_modes[i]));
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), m_modes[i]);
    }
    show(Motion::Calm);
    for (GtkWidget* mode : m_modes) g_signal_connect(mode, "toggled", G_CALLBACK(toggled), this);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(m_item), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), m_item);
}

void MotionMenu::show(Motion motion) {
    for (size_t i = 0; i < m_modes.size(); ++i) {
        if (!m_modes[i] || kMotions[i] != motion) continue;
        g_signal_handlers_block_by_func(m_modes[i], (gpointer)toggled, this);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m_modes[i]), TRUE);
        g_signal_handlers_unblock_by_func(m_modes[i], (gpointer)toggled, this);
    }
}

void MotionMenu::relabel() {
    if (m_item)
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_item), motion_menu_label(app_lang()).c_str());
    for (size_t i = 0; i < m_modes.size(); ++i) {
        if (!m_modes[i]) continue;
        gtk_menu_item_set_label(GTK_MENU_ITEM(m_modes[i]),
                                motion_label(kMotions[i], app_lang()).c_str());
    }
}

}  // namespace tinkerholt::gtk

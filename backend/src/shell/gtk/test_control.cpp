// The test control channel: when the tests ask for it, lines on standard
// input drive the app and "control: ..." lines on standard output report to
// the test.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "shell/gtk/glib_util.h"
#include "shell/gtk/gtk_shell.h"

namespace tinkerholt::gtk {

struct TestControlCallbacks {
    static gboolean control_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (condition & G_IO_IN) {
            char* line = nullptr;
            gsize length = 0;
            GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
            if (line) {
                std::string text(line, length);
                g_free(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                self->on_control_line(text);
            }
            if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                self->m_control_watch = 0;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }
        self->m_control_watch = 0;
        return G_SOURCE_REMOVE;
    }
};

void GtkShell::start_test_control() {
    if (!m_options.test_control) return;
    GIOChannel* in = g_io_channel_unix_new(0);
    m_control_watch = g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     TestControlCallbacks::control_input, this);
    g_io_channel_unref(in);
}

void GtkShell::report(const std::string& line) {
    if (!m_options.test_control) return;
    std::cout << "control: " << line << std::endl;
}

std::string GtkShell::state_line() const {
    nlohmann::json state;
    state["visible"] = m_window && gtk_widget_get_visible(m_window);
    int w = 0, h = 0;
    if (m_window) gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
    state["size"] = std::to_string(w) + "x" + std::to_string(h);
    const char* label = m_indicator ? app_indicator_get_label(m_indicator) : nullptr;
    state["label"] = label ? label : "";
    auto item = [](GtkWidget* i) -> std::string {
        return i ? gtk_menu_item_get_label(GTK_MENU_ITEM(i)) : "";
    };
    state["open"] = item(m_open_item);
    state["quit"] = item(m_quit_item);
    state["autostart"] =
        m_autostart_item && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(m_autostart_item));
    state["icon"] = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tinkerholt") == TRUE;
    return "state " + dump(state);
}

// Test control lines: "close", "open", "quit", "title [TEXT]", "state",
// "emit EVENT JSON", "eval SCRIPT", "resize WIDTHxHEIGHT".
void GtkShell::on_control_line(const std::string& line) {
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "close") {
        gtk_window_close(GTK_WINDOW(m_window));
    } else if (verb == "open" && m_open_item) {
        gtk_menu_item_activate(GTK_MENU_ITEM(m_open_item));
    } else if (verb == "quit" && m_quit_item) {
        gtk_menu_item_activate(GTK_MENU_ITEM(m_quit_item));
    } else if (verb == "title") {
        post([this, rest] { set_tray_label(rest); });
    } else if (verb == "state") {
        // After anything posted before it.
        post([this] { report(state_line()); });
    } else if (verb == "emit") {
        auto sep = rest.find(' ');
        if (sep != std::string::npos) emit(rest.substr(0, sep), rest.substr(sep + 1));
    } else if (verb == "eval") {
        run_script(rest);
    } else if (verb == "resize" && m_window) {
        int w = 0, h = 0;
        if (std::sscanf(rest.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
            gtk_window_resize(GTK_WINDOW(m_window), w, h);
    }
}

}  // namespace tinkerholt::gtk

// The test control channel: when the tests ask for it, lines on standard
// input drive the app and "control: ..." lines on standard output report to
// the test.
#include "shell/gtk/test_control.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "shell/gtk/glib_util.h"
#include "shell/gtk/gtk_shell.h"

namespace tinkerholt::gtk {

// Removes the stdin watch if it is still there, so input_ready never runs on a destroyed object;
// m_watch is zeroed when the source removes itself, so a gone source is not removed twice.
TestControl::~TestControl() {
    if (m_watch) g_source_remove(m_watch);
}

// Does nothing when off, so m_line stays empty and m_watch stays 0; the watch takes its own
// reference to the channel on fd 0, so dropping ours below leaves it alive.
void TestControl::listen(std::function<void(const std::string&)> line) {
    if (!m_on) return;
    m_line = std::move(line);
    GIOChannel* in = g_io_channel_unix_new(0);
    m_watch = g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), input_ready, this);
    g_io_channel_unref(in);
}

gboolean TestControl::input_ready(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto* self = static_cast<TestControl*>(data);
    if (condition & G_IO_IN) {
        char* line = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (line) {
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            // Exceptions from the handler are swallowed because they must not cross back into the
            // GLib main loop; a line such as "open\r\n" arrives here as "open".
            try {
                if (self->m_line) self->m_line(text);
            } catch (...) {
            }
        }
        // A last line read together with end of input is still handed over before the watch stops;
        // zeroing m_watch keeps the destructor from removing a finished source.
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
            self->m_watch = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
    // Hang-up or error with no readable data ends the watch.
    self->m_watch = 0;
    return G_SOURCE_REMOVE;
}

void TestControl::report(const std::string& line) const {
    if (!m_on) return;
    // std::endl flushes, so the test sees each report at once.
    std::cout << "control: " << line << std::endl;
}

void TestControl::warn_once(bool& said, const std::string& text) const {
    // The caller owns `said`: the first call writes to standard error and reports "warned ...",
    // and later calls with the same flag do nothing.
    if (said) return;
    said = true;
    std::cerr << "tinkerholt: " << text << std::endl;
    report("warned " + text);
}

std::string GtkShell::state_line() const {
    nlohmann::json state;
    state["visible"] = m_window.visible();
    int w = 0, h = 0;
    if (m_window.widget()) gtk_window_get_size(GTK_WINDOW(m_window.widget()), &w, &h);
    state["size"] = std::to_string(w) + "x" + std::to_string(h);
    state["label"] = m_tray.label();
    state["open"] = m_tray.open_text();
    state["quit"] = m_tray.quit_text();
    state["autostart"] = m_tray.autostart_on();
    state["icon"] = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tinkerholt") == TRUE;
    return "state " + dump(state);
}

// Test control lines: "close", "open", "quit", "title [TEXT]", "state",
// "emit EVENT JSON", "eval SCRIPT", "resize WIDTHxHEIGHT".
void GtkShell::on_control_line(const std::string& line) {
    // "emit tick {\"n\":1}" gives verb "emit" and rest "tick {\"n\":1}", which splits into event
    // "tick" and that payload; unknown verbs are ignored.
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "close") {
        m_window.close();
    } else if (verb == "open") {
        m_tray.choose_open();
    } else if (verb == "quit") {
        m_tray.choose_quit();
    } else if (verb == "title") {
        post([this, rest] { m_tray.set_label(rest); });
    } else if (verb == "state") {
        // After anything posted before it.
        post([this] { m_control.report(state_line()); });
    } else if (verb == "emit") {
        auto sep = rest.find(' ');
        if (sep != std::string::npos) emit(rest.substr(0, sep), rest.substr(sep + 1));
    } else if (verb == "eval") {
        m_page.run_script(rest);
    } else if (verb == "resize") {
        int w = 0, h = 0;
        // "800x600" resizes to 800 by 600; zero, negative or malformed sizes are ignored.
        if (std::sscanf(rest.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0)
            m_window.resize(w, h);
    }
}

}  // namespace tinkerholt::gtk

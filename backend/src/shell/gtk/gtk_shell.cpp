// The shell's lifetime and its window: display and bus set-up, the main
// window with close-to-hide, the main loop, and posting work to the UI
// thread. The page host, tray, notifications and test control channel live
// in their own files.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <iostream>

#include "shell/gtk/glib_util.h"
#include "sys/setting.h"

namespace tinkerholt::gtk {

namespace {

// A library's chatter, only when diagnostics are wanted.
void library_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (sys::debug_output()) g_log_default_handler(domain, level, message, data);
}

}  // namespace

// C callbacks; each one only forwards to the shell and never lets an
// exception out.
struct WindowCallbacks {
    static gboolean close_requested(GtkWidget* window, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // Closing never ends the app: it keeps tracking in the background.
        // With a tray to bring it back the window hides; without one it only
        // minimises, so it stays in the task bar.
        if (self->m_tray_host) {
            gtk_widget_hide(window);
            self->report("hidden");
        } else {
            gtk_window_iconify(GTK_WINDOW(window));
            self->report("minimised");
        }
        return TRUE;
    }

    static void activated(GApplication*, gpointer data) {
        // Launched again: show the window we have.
        static_cast<GtkShell*>(data)->show_main_window();
    }

    static gboolean run_posted(gpointer data) {
        auto* work = static_cast<std::function<void()>*>(data);
        try {
            (*work)();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
    }

    static void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
};

GtkShell::GtkShell(GtkShellOptions options)
    : m_options(std::move(options)), m_pages(m_options.page_overlay) {}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options, int* argc,
                                                   char*** argv) {
    std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
    if (auto ready = shell->init(argc, argv); !ready) return Error{ready.error()};
    return shell;
}

GtkShell::~GtkShell() {
    if (m_control_watch) g_source_remove(m_control_watch);
    if (m_tray_watch) g_bus_unwatch_name(m_tray_watch);
    for (unsigned id : m_saver_subscriptions) g_dbus_connection_signal_unsubscribe(m_bus, id);
    if (m_indicator) g_object_unref(m_indicator);
    for (void* note : m_live_notes) g_object_unref(note);
    if (m_window) gtk_widget_destroy(m_window);
    if (notify_is_initted()) notify_uninit();
    if (m_app) g_object_unref(m_app);
    if (m_bus) g_object_unref(m_bus);
}

Result<void> GtkShell::init(int* argc, char*** argv) {
    // gdk prints its own warning for a display it cannot open; one clear
    // line from us is enough.
    guint quiet = g_log_set_handler(
        "Gdk", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        [](const char*, GLogLevelFlags, const char*, gpointer) {}, nullptr);
    bool opened = gtk_init_check(argc, argv);
    g_log_remove_handler("Gdk", quiet);
    if (!opened) {
        const char* x = g_getenv("DISPLAY");
        const char* wl = g_getenv("WAYLAND_DISPLAY");
        if ((x && *x) || (wl && *wl)) {
            return fail(std::string("cannot open display ") + ((wl && *wl) ? wl : x));
        }
        return fail("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    g_set_application_name("Tinkerholt");
    g_set_prgname("tinkerholt");
    if (m_options.icon_theme_dir) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                          m_options.icon_theme_dir->c_str());
    }
    gtk_window_set_default_icon_name("tinkerholt");
    // Tray and notifications both live on the session bus. Without one the
    // app is still useful through its window, so say so once and go on.
    GError* error = nullptr;
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_bus) {
        warn_once(m_said_no_tray, "no D-Bus session bus (" + one_line(error) +
                                      "); no tray icon and no notifications; use the window");
        m_said_no_notifications = true;
        g_clear_error(&error);
        return {};
    }
    // libnotify warns on every call that cannot reach a notification
    // service; the app says that once itself (notifications.cpp).
    g_log_set_handler("libnotify",
                      GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                     G_LOG_LEVEL_DEBUG),
                      library_log, nullptr);
    notify_init("Tinkerholt");

    // One instance per session: the first one owns the application name on
    // the bus; a later launch asks it to show its window and leaves.
    m_app = g_application_new(TINKERHOLT_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(m_app, "activate", G_CALLBACK(WindowCallbacks::activated), this);
    if (!g_application_register(m_app, nullptr, &error)) {
        std::cerr << "tinkerholt: cannot register " << TINKERHOLT_APP_ID << " on the session bus ("
                  << one_line(error) << "); a second launch will start a second copy\n";
        g_clear_error(&error);
    } else if (g_application_get_is_remote(m_app)) {
        g_application_activate(m_app);
        g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
        m_handed_over = true;
    }
    return {};
}

void GtkShell::create_window() {
    create_view();

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), "Tinkerholt");
    gtk_window_set_default_size(GTK_WINDOW(m_window), 1120, 760);
    GdkGeometry hints{};
    hints.min_width = 720;
    hints.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(WindowCallbacks::close_requested), this);
    watch_visibility();

    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

int GtkShell::run(const std::function<bool()>& setup) {
    create_window();
    start_test_control();

    if (!setup()) return 1;
    m_setup_done = true;
    report("setup-done");
    auto early = std::move(m_early_calls);
    m_early_calls.clear();
    WindowCaller caller(*this);
    for (const auto& call : early) run_page_call(call, m_bridge, caller);

    gtk_main();
    report("quit");
    return m_exit_status;
}

void GtkShell::show_main_window() {
    post([this] {
        if (!m_window) return;
        gtk_widget_show(m_window);
        gtk_window_deiconify(GTK_WINDOW(m_window));
        gtk_window_present(GTK_WINDOW(m_window));
        deliver_held();
        report("shown");
    });
}

void GtkShell::post(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, WindowCallbacks::run_posted,
                               new std::function<void()>(std::move(work)),
                               WindowCallbacks::free_posted);
}

void GtkShell::warn_once(bool& said, const std::string& text) {
    if (said) return;
    said = true;
    std::cerr << "tinkerholt: " << text << std::endl;
    report("warned " + text);
}

}  // namespace tinkerholt::gtk

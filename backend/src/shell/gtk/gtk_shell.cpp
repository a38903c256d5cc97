// The shell's lifetime: display and bus set-up, the one-instance identity,
// the parts tied together, the main loop, and posting work to the UI
// thread. The window, page host, tray, notifications and test control
// channel are parts of their own.
#include "shell/gtk/gtk_shell.h"

#include <iostream>

#include "sys/setting.h"

namespace tinkerholt::gtk {

namespace {

// A library's chatter, only when diagnostics are wanted.
void library_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (sys::debug_output()) g_log_default_handler(domain, level, message, data);
}

}  // namespace

GtkShell::NotifyLibrary::~NotifyLibrary() {
    if (notify_is_initted()) notify_uninit();
}

GtkShell::GtkShell(GtkShellOptions options)
    : m_options(std::move(options)),
      m_control(m_options.test_control),
      m_window(m_control),
      m_page(*this, m_control, m_options.page_overlay),
      m_tray(m_control, m_options.icon_theme_dir),
      m_notifications(*this, m_control) {
    m_window.set_hides_to([this] { return m_tray.has_host(); });
    m_window.set_on_seen([this] { m_page.deliver_held(); });
    m_page.set_can_deliver([this] { return m_window.seen(); });
    m_page.set_on_lang([this] { relabel(); });
    update_notification_actions();
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options, int* argc,
                                                   char*** argv) {
    std::unique_ptr<GtkShell> shell(new GtkShell(std::move(options)));
    if (auto ready = shell->init(argc, argv); !ready) return Error{ready.error()};
    return shell;
}

GtkShell::~GtkShell() = default;

void GtkShell::activated(GApplication*, gpointer self) {
    // Launched again: show the window we have.
    static_cast<GtkShell*>(self)->show_main_window();
}

gboolean GtkShell::run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void GtkShell::free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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
    m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!m_bus) {
        bool said = false;
        m_control.warn_once(said, "no D-Bus session bus (" + one_line(error) +
                                      "); no tray icon and no notifications; use the window");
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
    m_app.reset(g_application_new(TINKERHOLT_APP_ID, G_APPLICATION_DEFAULT_FLAGS));
    g_signal_connect(m_app.get(), "activate", G_CALLBACK(activated), this);
    if (!g_application_register(m_app.get(), nullptr, &error)) {
        std::cerr << "tinkerholt: cannot register " << TINKERHOLT_APP_ID << " on the session bus ("
                  << one_line(error) << "); a second launch will start a second copy\n";
        g_clear_error(&error);
    } else if (g_application_get_is_remote(m_app.get())) {
        g_application_activate(m_app.get());
        g_dbus_connection_flush_sync(m_bus.get(), nullptr, nullptr);
        m_handed_over = true;
    }
    return {};
}

int GtkShell::run(const std::function<bool()>& setup) {
    m_window.create(m_page.create_view(), m_bus.get());
    m_control.listen([this](const std::string& line) { on_control_line(line); });

    if (!setup()) return 1;
    m_control.report("setup-done");
    m_page.setup_done();

    gtk_main();
    m_control.report("quit");
    return m_exit_status;
}

void GtkShell::create_tray() {
    m_tray.create(m_bus.get(), {.open = [this] { show_main_window(); },
                                .quit =
                                    [this] {
                                        m_exit_status = 0;
                                        gtk_main_quit();
                                    },
                                // A window hidden behind a tray that is gone could never
                                // come back: put it in the task bar, minimised.
                                .host_gone =
                                    [this] {
                                        if (!m_window.minimise_if_hidden()) return;
                                        m_page.deliver_held();
                                        m_control.report("minimised");
                                    },
                                // The page takes it up: news once, not a state a reloaded
                                // page would get again.
                                .motion =
                                    [this](Motion motion) {
                                        m_page.emit("motion-update",
                                                    std::string("\"") + motion_name(motion) + "\"",
                                                    PageHost::Keep::No);
                                    }});
}

void GtkShell::show_main_window() {
    post([this] {
        if (!m_window.widget()) return;
        m_window.present();
        m_page.deliver_held();
        m_control.report("shown");
    });
}

void GtkShell::tell_action_failed(std::string why) {
    post([this, why = std::move(why)] {
        // The window in sight shows it as a click in it would; otherwise the
        // user is looking where the notification was.
        if (m_page.show_toast(why)) {
            m_control.report("action-failed toast " + why);
            return;
        }
        m_control.report("action-failed note " + why);
        m_notifications.notify(Notice{{"エージェントのターミナルを表示できませんでした",
                                       "Couldn't show the agent's terminal"},
                                      {why, why},
                                      std::nullopt});
    });
}

void GtkShell::emit(const std::string& event, std::string payload_json) {
    m_page.emit(event, std::move(payload_json));
}

void GtkShell::set_badge(size_t waiting) {
    post([this, waiting] { m_tray.set_label(waiting > 0 ? std::to_string(waiting) : ""); });
}

void GtkShell::notify(Notice notice) { m_notifications.notify(std::move(notice)); }

void GtkShell::post(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(work)), free_posted);
}

void GtkShell::relabel() { m_tray.relabel(); }

void GtkShell::show_motion(Motion motion) { m_tray.show_motion(motion); }

void GtkShell::set_focus_handler(std::function<void(const NotifyTarget&)> handler) {
    m_focus_handler = std::move(handler);
    update_notification_actions();
}

void GtkShell::set_answer_handler(
    std::function<void(const NotifyTarget&, const std::string&)> handler) {
    m_answer_handler = std::move(handler);
    update_notification_actions();
}

void GtkShell::update_notification_actions() {
    m_notifications.set_actions({.open = [this] { show_main_window(); },
                                 .focus = m_focus_handler,
                                 .answer = m_answer_handler});
}

}  // namespace tinkerholt::gtk

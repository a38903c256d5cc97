#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/front_end.h"
#include "ports/bridge.h"
#include "shell/gtk/glib_util.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/page_host.h"
#include "shell/gtk/test_control.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/window.h"
#include "sys/result.h"

namespace tinkerholt::gtk {

struct GtkShellOptions {
    // Test control: commands on standard input, reports on standard output.
    bool test_control = false;
    // Files laid over the embedded page (tests only).
    std::optional<std::filesystem::path> page_overlay;
    // A folder holding an icon theme with the app icon, for uninstalled runs.
    std::optional<std::filesystem::path> icon_theme_dir;
};

// The Linux desktop: a GTK window with a WebKit view showing the embedded
// page, an AppIndicator tray icon, libnotify notifications, each a part that
// owns its state; this shell sets them up, ties them together and is the
// app's front end. Create it, then call run() on the thread that becomes
// the UI thread.
class GtkShell : public FrontEnd {
public:
    // Connects to the display and the session bus; fails, saying why, when
    // there is no display. A shell that found the app already running on
    // this session has asked it to show its window (handed_over()); this
    // process then has nothing more to do.
    static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options, int* argc,
                                                    char*** argv);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    bool handed_over() const { return m_handed_over; }

    // Page commands go here; only answered once setup has returned.
    void set_bridge(const Bridge* bridge) { m_page.set_bridge(bridge); }

    // Creates the window (the page starts loading), runs `setup` on the UI
    // thread, then the main loop until Quit. Returns the exit status: 1 at
    // once when `setup` fails.
    int run(const std::function<bool()>& setup);

    // Builds the tray icon and its menu. UI thread, from setup.
    void create_tray();

    void emit(const std::string& event, std::string payload_json) override;
    void set_badge(size_t waiting) override;
    void notify(Notice notice) override;
    void post(std::function<void()> work) override;
    void show_motion(Motion motion) override;

    // What a notification's "Show" action does with its agent, and what its
    // "Allow", "Deny" and "Always allow" actions do with its prompt ("allow",
    // "deny" or "always"). UI thread.
    void set_focus_handler(std::function<void(const NotifyTarget&)> handler);
    void set_answer_handler(std::function<void(const NotifyTarget&, const std::string&)> handler);
    // Shows the main window, un-minimised and focused. Any thread.
    void show_main_window();
    // Says why a notification's action could not be done: in a toast while
    // the window is in sight, else in a notification of its own. Any thread.
    void tell_action_failed(std::string why);

private:
    // libnotify, initialised for the shell's life.
    struct NotifyLibrary {
        ~NotifyLibrary();
    };

    explicit GtkShell(GtkShellOptions options);
    Result<void> init(int* argc, char*** argv);
    void update_notification_actions();
    // The app's language changed: the tray menu follows it.
    void relabel();
    void on_control_line(const std::string& line);
    std::string state_line() const;

    // The C callbacks of the shell itself: each forwards and lets no
    // exception out.
    static void activated(GApplication* app, gpointer self);
    static gboolean run_posted(gpointer work);
    static void free_posted(gpointer work);

    GtkShellOptions m_options;
    // First, so the parts let go of them before they go.
    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<GApplication> m_app;  // the one-instance identity on the bus
    NotifyLibrary m_notify_library;
    TestControl m_control;
    MainWindow m_window;
    PageHost m_page;
    Tray m_tray;
    Notifications m_notifications;
    std::function<void(const NotifyTarget&)> m_focus_handler;
    std::function<void(const NotifyTarget&, const std::string&)> m_answer_handler;
    int m_exit_status = 0;
    bool m_handed_over = false;
};

}  // namespace tinkerholt::gtk

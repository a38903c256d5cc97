#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/event_channel.h"
#include "app/front_end.h"
#include "app/page_files.h"
#include "app/page_message.h"
#include "ports/bridge.h"
#include "sys/result.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GApplication GApplication;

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
// page, an AppIndicator tray icon, libnotify notifications. Create it, then
// call run() on the thread that becomes the UI thread.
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
    void set_bridge(const Bridge* bridge) { m_bridge = bridge; }

    // Creates the window (the page starts loading), runs `setup` on the UI
    // thread, then the main loop until Quit. Returns the exit status: 1 at
    // once when `setup` fails.
    int run(const std::function<bool()>& setup);

    // Builds the tray icon and its Open/Quit menu. UI thread, from setup.
    void create_tray();

    void emit(const std::string& event, std::string payload_json) override;
    void set_badge(size_t waiting) override;
    void notify(Notice notice) override;
    void post(std::function<void()> work) override;
    void relabel() override;

    // What a notification's "Show" action does with its agent. UI thread.
    void set_focus_handler(std::function<void(const NotifyTarget&)> handler) {
        m_focus_handler = std::move(handler);
    }
    // What a notification's "Allow" and "Deny" actions do with its prompt
    // (the request id, "allow" or "deny"). UI thread.
    void set_answer_handler(std::function<void(const std::string&, const std::string&)> handler) {
        m_answer_handler = std::move(handler);
    }
    // Shows the main window, un-minimised and focused. Any thread.
    void show_main_window();
    // Says why a notification's action could not be done: in a toast while
    // the window is in sight, else in a notification of its own. Any thread.
    void tell_action_failed(std::string why);

private:
    explicit GtkShell(GtkShellOptions options);
    Result<void> init(int* argc, char*** argv);

    void create_window();
    // Follows whether anyone can see the window (not covered by other
    // windows, not behind the screen saver) and shows the view only then:
    // an unshown view is a hidden page to WebKit, which then draws nothing
    // and whose page stops its animations. A minimised or hidden window
    // WebKit follows by itself.
    void watch_visibility();
    void update_seen();
    // The web view with the page's scheme, policy and message handler.
    void create_view();
    void on_message(std::string_view text);
    void run_call(const PageCall& call);
    void answer(long long id, const CommandResult& result);
    // Sends what the page's channel holds, once the page is ready and the
    // window visible; until then the newest of each kind waits.
    void deliver_held();
    // One message to the page's bridge.
    void send_message(const std::string& text);
    void run_script(const std::string& script);
    void set_tray_label(const std::string& text);
    void on_load_started();
    void on_load_finished();
    // Listens for test control lines on standard input when asked to.
    void start_test_control();
    void on_control_line(const std::string& line);
    void report(const std::string& line);
    // One line on standard error the first time only; `said` remembers it.
    void warn_once(bool& said, const std::string& text);
    std::string state_line() const;

    GtkShellOptions m_options;
    PageFiles m_pages;
    const Bridge* m_bridge = nullptr;

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
    GtkWidget* m_open_item = nullptr;
    GtkWidget* m_quit_item = nullptr;
    GtkWidget* m_autostart_item = nullptr;  // "Start at login", a check item

    bool m_setup_done = false;
    bool m_page_ready = false;
    std::vector<PageCall> m_early_calls;  // page calls made during setup
    EventChannel m_channel;               // to the page
    int m_exit_status = 0;
    unsigned m_control_watch = 0;
    GDBusConnection* m_bus = nullptr;
    GApplication* m_app = nullptr;  // the one-instance identity on the bus
    bool m_handed_over = false;
    bool m_tray_host = false;  // a tray host is there to bring a hidden window back
    unsigned m_tray_watch = 0;
    bool m_said_no_tray = false;
    bool m_said_no_notifications = false;
    bool m_obscured = false;      // fully covered by other windows (X11)
    bool m_saver_active = false;  // the screen saver or lock screen is up
    bool m_iconified = false;
    bool m_view_unshown = false;
    bool m_seen = true;  // none of the above
    std::vector<unsigned> m_saver_subscriptions;

    // The C callbacks of each concern, one per source file.
    friend struct WindowCallbacks;
    friend struct PageHostCallbacks;
    friend struct TrayCallbacks;
    friend struct TestControlCallbacks;
    friend struct NotificationCallbacks;
    friend struct VisibilityCallbacks;

    std::function<void(const NotifyTarget&)> m_focus_handler;
    std::function<void(const std::string&, const std::string&)> m_answer_handler;
    std::deque<void*> m_live_notes;  // NotifyNotification objects awaiting an action
};

}  // namespace tinkerholt::gtk

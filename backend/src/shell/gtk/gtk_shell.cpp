#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <nlohmann/json.hpp>

namespace tinkerholt::gtk {

namespace {

constexpr const char* kScheme = "tinkerholt";
constexpr const char* kPageOrigin = "tinkerholt://app/";
constexpr const char* kHandlerName = "tinkerholt";
constexpr size_t kHeldEventLimit = 256;

// Same-origin only, plus what the page's drawing and audio need. The page
// carries its own policy too; the header keeps the guarantee even if a page
// file forgets it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GCharDeleter {
    void operator()(char* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GCharDeleter>;

std::string one_line(const GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// C callbacks; each one only forwards to the shell and never lets an
// exception out.
struct GtkShellCallbacks {
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<PageFile> file;
        if (uri && g_str_has_prefix(uri, kPageOrigin)) {
            GCharPtr path(
                g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
            if (path) file = self->m_pages.find(path.get());
        }
        if (!file) {
            GError* error =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The data lives as long as the process; the stream need not copy it.
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
            file->data.data(), static_cast<gssize>(file->data.size()), nullptr));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->data.size())));
        std::string type(file->content_type);
        webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // Only the page itself, in this view. Web addresses go through the
        // open_external command, never through the view.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
            g_str_has_prefix(uri, kPageOrigin)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        GCharPtr text(jsc_value_to_string(value));
        try {
            self->on_message(text ? std::string_view(text.get()) : std::string_view());
        } catch (...) {
        }
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->on_load_started();
        if (event == WEBKIT_LOAD_FINISHED) self->on_load_finished();
    }

    static void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
        // A crashed page would leave a blank window for the rest of the run.
        webkit_web_view_reload(view);
    }

    static gboolean close_requested(GtkWidget* window, GdkEvent*, gpointer data) {
        // Closing only hides: the app keeps tracking in the background.
        gtk_widget_hide(window);
        static_cast<GtkShell*>(data)->report("hidden");
        return TRUE;
    }

    static void menu_open(GtkMenuItem*, gpointer data) {
        static_cast<GtkShell*>(data)->show_main_window();
    }

    static void menu_quit(GtkMenuItem*, gpointer data) {
        static_cast<GtkShell*>(data)->m_exit_status = 0;
        gtk_main_quit();
    }

    static void tray_host_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
        static_cast<GtkShell*>(data)->report("tray-host");
    }

    static void tray_host_vanished(GDBusConnection*, const char*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->warn_once(self->m_said_no_tray, "no system tray found; use the window");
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

    static gboolean hook_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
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
                self->on_hook_line(text);
            }
            if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                self->m_hook_watch = 0;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }
        self->m_hook_watch = 0;
        return G_SOURCE_REMOVE;
    }
};

GtkShell::GtkShell(GtkShellOptions options)
    : m_options(std::move(options)), m_pages(m_options.page_overlay) {}

GtkShell::~GtkShell() {
    if (m_hook_watch) g_source_remove(m_hook_watch);
    if (m_tray_watch) g_bus_unwatch_name(m_tray_watch);
    if (m_indicator) g_object_unref(m_indicator);
    if (m_window) gtk_widget_destroy(m_window);
    if (notify_is_initted()) notify_uninit();
    if (m_bus) g_object_unref(m_bus);
}

bool GtkShell::init(int* argc, char*** argv) {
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
            std::cerr << "tinkerholt: cannot open display " << ((wl && *wl) ? wl : x) << "\n";
        } else {
            std::cerr << "tinkerholt: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n";
        }
        return false;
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
    } else {
        notify_init("Tinkerholt");
    }
    return true;
}

void GtkShell::create_window() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, GtkShellCallbacks::serve, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tinkerholt",
                     G_CALLBACK(GtkShellCallbacks::message), this);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, m_options.test_hook);

    // The page's music starts without a click.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(GtkShellCallbacks::decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(GtkShellCallbacks::load_changed), this);
    g_signal_connect(m_view, "web-process-terminated",
                     G_CALLBACK(GtkShellCallbacks::web_process_gone), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), "Tinkerholt");
    gtk_window_set_default_size(GTK_WINDOW(m_window), 1120, 760);
    GdkGeometry hints{};
    hints.min_width = 720;
    hints.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(GtkShellCallbacks::close_requested),
                     this);

    webkit_web_view_load_uri(m_view, "tinkerholt://app/index.html");
    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

void GtkShell::create_tray(const std::string& open_label, const std::string& quit_label) {
    m_menu = gtk_menu_new();
    m_open_item = gtk_menu_item_new_with_label(open_label.c_str());
    m_quit_item = gtk_menu_item_new_with_label(quit_label.c_str());
    g_signal_connect(m_open_item, "activate", G_CALLBACK(GtkShellCallbacks::menu_open), this);
    g_signal_connect(m_quit_item, "activate", G_CALLBACK(GtkShellCallbacks::menu_quit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), m_quit_item);
    gtk_widget_show_all(m_menu);

    if (!m_bus) return;
    // The tray host may come and go with the desktop; the indicator finds it
    // again on its own. Only its absence needs saying, once.
    m_tray_watch = g_bus_watch_name_on_connection(
        m_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        GtkShellCallbacks::tray_host_appeared, GtkShellCallbacks::tray_host_vanished, this,
        nullptr);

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

int GtkShell::run(const std::function<void()>& setup) {
    create_window();
    if (m_options.test_hook) {
        GIOChannel* in = g_io_channel_unix_new(0);
        m_hook_watch = g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      GtkShellCallbacks::hook_input, this);
        g_io_channel_unref(in);
    }

    setup();
    m_setup_done = true;
    report("setup-done");
    auto early = std::move(m_early_calls);
    m_early_calls.clear();
    for (const auto& call : early) run_call(call);

    gtk_main();
    report("quit");
    return m_exit_status;
}

void GtkShell::on_message(std::string_view text) {
    auto message = parse_page_message(text);
    if (auto* signal = std::get_if<PageSignal>(&message)) {
        if (signal->type == "ready") {
            m_page_ready = true;
            report("page-ready");
            deliver_held();
        } else if (signal->type == "painted" && m_options.test_hook) {
            report("painted");
        } else if (signal->type == "note" && m_options.test_hook) {
            report("note " + signal->text);
        }
    } else if (auto* refusal = std::get_if<PageRefusal>(&message)) {
        answer(refusal->id, CommandResult::reject(refusal->error));
        report("refused " + refusal->error);
    } else if (auto* drop = std::get_if<PageDrop>(&message)) {
        report("dropped " + drop->reason);
    } else if (auto* call = std::get_if<PageCall>(&message)) {
        if (!m_setup_done) {
            m_early_calls.push_back(std::move(*call));
            return;
        }
        run_call(*call);
    }
}

void GtkShell::run_call(const PageCall& call) {
    bool handled = m_bridge && m_bridge->dispatch(call.cmd, call.args, [&](const CommandResult& r) {
        answer(call.id, r);
        report("command " + call.cmd + (r.ok ? " ok" : " rejected"));
    });
    if (!handled) {
        answer(call.id, CommandResult::reject("unknown command: " + call.cmd));
        report("command " + call.cmd + " unknown");
    }
}

void GtkShell::answer(long long id, const CommandResult& result) {
    run_script("window.__tinkerholtShell.reply(" + std::to_string(id) + ", " +
               (result.ok ? "true" : "false") + ", " + dump(result.value) + ");");
}

void GtkShell::deliver(const Event& e) {
    run_script("window.__tinkerholtShell.event(" + dump(e.name) + ", " + e.payload + ");");
}

void GtkShell::run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::on_load_started() {
    // A reloaded page has lost its listeners until bridge.js says it is back.
    m_page_ready = false;
    report("page-loading");
}

void GtkShell::on_load_finished() {
    report("page-loaded");
    if (m_options.test_hook) {
        run_script(
            "requestAnimationFrame(() => requestAnimationFrame(() => "
            "window.webkit.messageHandlers.tinkerholt.postMessage("
            "JSON.stringify({type: 'painted'}))));");
    }
}

void GtkShell::emit(const std::string& event, std::string payload_json) {
    // The payload is spliced into a script, so it must be JSON and nothing
    // else; anything that does not parse is dropped here.
    if (!nlohmann::json::accept(payload_json)) return;
    post([this, e = Event{event, std::move(payload_json)}]() mutable {
        if (m_page_ready && m_window && gtk_widget_get_visible(m_window)) {
            deliver(e);
            return;
        }
        // Held for a page that is loading or a window that is hidden. Every
        // event carries a whole state (the fleet, the usage), so only the
        // newest of each kind matters; a hidden page then does no work on
        // every tick, and is brought up to date the moment it is shown.
        std::erase_if(m_held_events, [&](const Event& held) { return held.name == e.name; });
        m_held_events.push_back(std::move(e));
        if (m_held_events.size() > kHeldEventLimit) m_held_events.pop_front();
    });
}

void GtkShell::deliver_held() {
    if (!m_page_ready || !m_window || !gtk_widget_get_visible(m_window)) return;
    auto events = std::move(m_held_events);
    m_held_events.clear();
    for (const auto& e : events) deliver(e);
}

void GtkShell::set_tray_title(std::optional<std::string> title) {
    post([this, text = title.value_or("")] {
        m_tray_title = text;
        if (m_indicator) app_indicator_set_label(m_indicator, text.c_str(), "999");
    });
}

void GtkShell::set_menu_labels(std::string open, std::string quit) {
    post([this, open = std::move(open), quit = std::move(quit)] {
        if (m_open_item) gtk_menu_item_set_label(GTK_MENU_ITEM(m_open_item), open.c_str());
        if (m_quit_item) gtk_menu_item_set_label(GTK_MENU_ITEM(m_quit_item), quit.c_str());
    });
}

void GtkShell::notify(std::string title, std::string body) {
    post([this, title = std::move(title), body = std::move(body)] {
        report("notify " + title + " | " + body);
        if (!notify_is_initted()) return;
        GObjectPtr<NotifyNotification> note(
            notify_notification_new(title.c_str(), body.c_str(), nullptr));
        GError* error = nullptr;
        if (!notify_notification_show(note.get(), &error)) {
            // Keep trying on later transitions: the service may start after us.
            warn_once(m_said_no_notifications, "notifications unavailable: " + one_line(error));
            g_clear_error(&error);
        }
    });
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
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, GtkShellCallbacks::run_posted,
                               new std::function<void()>(std::move(work)),
                               GtkShellCallbacks::free_posted);
}

void GtkShell::warn_once(bool& said, const std::string& text) {
    if (said) return;
    said = true;
    std::cerr << "tinkerholt: " << text << std::endl;
    report("warned " + text);
}

void GtkShell::report(const std::string& line) {
    if (!m_options.test_hook) return;
    std::cout << "hook: " << line << std::endl;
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
    state["icon"] = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "tinkerholt") == TRUE;
    return "state " + dump(state);
}

// Test control lines: "close", "open", "quit", "title [TEXT]", "state",
// "emit EVENT JSON", "eval SCRIPT".
void GtkShell::on_hook_line(const std::string& line) {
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
        set_tray_title(rest.empty() ? std::nullopt : std::optional(rest));
    } else if (verb == "state") {
        // After anything posted before it.
        post([this] { report(state_line()); });
    } else if (verb == "emit") {
        auto sep = rest.find(' ');
        if (sep != std::string::npos) emit(rest.substr(0, sep), rest.substr(sep + 1));
    } else if (verb == "eval") {
        run_script(rest);
    }
}

}  // namespace tinkerholt::gtk

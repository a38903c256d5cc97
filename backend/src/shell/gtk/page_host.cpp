// The page host: serves the embedded page through the app's own scheme with
// its security headers, keeps the view on that page, routes page messages to
// the command table and holds events for a page that cannot take them yet.
#include "shell/gtk/page_host.h"

#include <nlohmann/json.hpp>

#include "shell/gtk/gl_probe.h"
#include "shell/gtk/glib_util.h"

namespace tinkerholt::gtk {

namespace {

constexpr const char* kScheme = "tinkerholt";
constexpr const char* kPageOrigin = "tinkerholt://app/";
constexpr const char* kHandlerName = "tinkerholt";

}  // namespace

PageHost::PageHost(FrontEnd& front, TestControl& control,
                   const std::optional<std::filesystem::path>& overlay)
    : m_front(front), m_control(control), m_pages(overlay) {}

void PageHost::serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<PageHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageFile> file;
    if (uri && g_str_has_prefix(uri, kPageOrigin)) {
        GCharPtr path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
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
    soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean PageHost::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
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

void PageHost::message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<PageHost*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    try {
        WindowCaller caller(*self);
        take_page_message(text ? std::string_view(text.get()) : std::string_view(), self->m_bridge,
                          caller);
    } catch (...) {
    }
}

void PageHost::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<PageHost*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->on_load_started();
    if (event == WEBKIT_LOAD_FINISHED) self->on_load_finished();
}

void PageHost::web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // A crashed page would leave a blank window for the rest of the run.
    webkit_web_view_reload(view);
}

GtkWidget* PageHost::create_view() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // One local page that is never navigated away from: no cache of other
    // pages or of resources fetched for them.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tinkerholt", G_CALLBACK(message), this);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, m_control.on());
    // GL layers only where the GL is hardware: where it is drawn in software
    // (no GPU, virtual machines, Xvfb) they cost some 170 MiB and more CPU
    // than the stepped village drawn without them. TINKERHOLT_GL_LAYERS=1
    // or 0 decides instead.
    const GlLayersChoice& gl = gl_layers_for_this_machine();
    if (!gl.on) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    m_control.report(describe(gl));

    // The page's music starts without a click.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(web_process_gone), this);
    webkit_web_view_load_uri(m_view, "tinkerholt://app/index.html");
    return GTK_WIDGET(m_view);
}

void PageHost::setup_done() {
    m_setup_done = true;
    auto early = std::move(m_early_calls);
    m_early_calls.clear();
    WindowCaller caller(*this);
    for (const auto& call : early) run_page_call(call, m_bridge, caller);
}

Lang PageHost::WindowCaller::lang(const PageCall&) const { return app_lang(); }

PageCaller::Admit PageHost::WindowCaller::admit(PageCall& call) {
    // Commands are answered once setup has returned.
    if (m_host.m_setup_done) return Admit::Now;
    m_host.m_early_calls.push_back(std::move(call));
    return Admit::Taken;
}

CommandReply PageHost::WindowCaller::reply_to(const PageCall& call) {
    // A command that waits on a tool or the network answers later from its
    // worker; the answer is carried back to the UI thread here.
    return [host = &m_host, id = call.id, cmd = call.cmd](const CommandResult& r) {
        host->m_front.post([host, id, cmd, r] {
            host->answer(id, r);
            host->m_control.report("command " + cmd + (r.ok ? " ok" : " rejected"));
        });
    };
}

void PageHost::WindowCaller::unknown(const PageCall& call) {
    m_host.answer(call.id, CommandResult::reject("unknown command: " + call.cmd));
    m_host.m_control.report("command " + call.cmd + " unknown");
}

void PageHost::WindowCaller::refused(const PageRefusal& refusal) {
    m_host.answer(refusal.id, CommandResult::reject(refusal.error));
    m_host.m_control.report("refused " + refusal.error);
}

void PageHost::WindowCaller::dropped(const PageDrop& drop) {
    m_host.m_control.report("dropped " + drop.reason);
}

void PageHost::WindowCaller::choose_lang(Lang lang) {
    // The window's language is the app's: the tray menu follows it.
    set_lang_value(lang_code(lang));
    if (m_host.m_relabel) m_host.m_relabel();
}

void PageHost::WindowCaller::signal(const PageSignal& signal) {
    PageHost& host = m_host;
    if (signal.type == "ready") {
        host.m_page_ready = true;
        host.m_control.report("page-ready");
        host.deliver_held();
    } else if (signal.type == "resync") {
        // The page lacks what a repeat or a patch of this event builds on.
        host.m_channel.forget(signal.text);
        host.deliver_held();
    } else if (signal.type == "painted" && host.m_control.on()) {
        host.m_control.report("painted");
    } else if (signal.type == "note" && host.m_control.on()) {
        host.m_control.report("note " + signal.text);
    }
}

void PageHost::answer(long long id, const CommandResult& result) {
    send_message(reply_text(id, result));
}

void PageHost::send_message(const std::string& text) {
    // The message goes over as a string that the bridge reads with
    // JSON.parse, which costs the web process less than compiling a script
    // literal of the same size.
    static constexpr std::string_view kBody = "window.__tinkerholtShell.receive(message);";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(text.c_str()));
    // Our own reference, let go after the call: whether the view sinks a
    // floating argument is not documented, and this is right either way.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(m_view, kBody.data(),
                                                   static_cast<gssize>(kBody.size()), arguments,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
}

void PageHost::run_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageHost::on_load_started() {
    // A reloaded page has lost its listeners and every payload it had until
    // bridge.js says it is back.
    m_page_ready = false;
    m_channel.forget();
    m_control.report("page-loading");
}

void PageHost::on_load_finished() {
    m_control.report("page-loaded");
    if (m_control.on()) {
        // WebKit can say the load finished while the page's modules have yet
        // to run (seen in about one start in eight); "painted" waits for the
        // page's own load event.
        run_script(
            "(() => {"
            "  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() =>"
            "    window.webkit.messageHandlers.tinkerholt.postMessage("
            "      JSON.stringify({type: 'painted'}))));"
            "  if (document.readyState === 'complete') painted();"
            "  else window.addEventListener('load', painted, {once: true});"
            "})();");
    }
}

void PageHost::emit(const std::string& event, std::string payload_json, Keep keep) {
    // Checked and split here, on the publishing thread: a payload that is not
    // one JSON value could not be spliced into a message and is dropped.
    PublishedPtr published = publish_event(event, std::move(payload_json), keep == Keep::Yes);
    if (!published) return;
    m_front.post([this, published = std::move(published)]() mutable {
        m_channel.put(std::move(published));
        deliver_held();
    });
}

bool PageHost::show_toast(const std::string& text) {
    if (!m_page_ready || !m_can_deliver || !m_can_deliver()) return false;
    const nlohmann::json payload{{"text", text}, {"ok", false}};
    PublishedPtr toast = publish_event(
        "toast", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
    if (!toast) return false;
    m_channel.put(std::move(toast));
    deliver_held();
    return true;
}

void PageHost::deliver_held() {
    // Held for a page that is loading or a window nobody sees (hidden,
    // minimised, covered, behind the screen saver): only the newest of each
    // kind waits, so such a page does no work on every tick, and is brought
    // up to date the moment it is seen.
    if (!m_page_ready || !m_can_deliver || !m_can_deliver()) return;
    while (auto delivery = m_channel.take()) send_message(message_text(*delivery));
}

}  // namespace tinkerholt::gtk

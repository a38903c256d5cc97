#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_channel.h"
#include "app/front_end.h"
#include "app/page_files.h"
#include "app/page_message.h"
#include "ports/bridge.h"
#include "shell/gtk/test_control.h"

namespace tinkerholt::gtk {

// The page in its web view: serves the embedded page through the app's own
// scheme with its security headers, keeps the view on that page, takes the
// page's messages (its calls go to the command table, answered once setup
// has returned) and holds events for a page that cannot take them yet. UI
// thread, but emit() and answers may come from any thread through `post`.
class PageHost {
public:
    PageHost(FrontEnd& front, TestControl& control,
             const std::optional<std::filesystem::path>& overlay);
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // The web view with the page's scheme, policy and message handler; the
    // page starts loading.
    GtkWidget* create_view();

    // Page commands go here; only answered once setup has returned.
    void set_bridge(const Bridge* bridge) { m_bridge = bridge; }
    // Setup has returned: the calls the page made meanwhile run now.
    void setup_done();
    // Whether events may go to the page now (its window can be seen).
    void set_can_deliver(std::function<bool()> can) { m_can_deliver = std::move(can); }
    // The app's language changed (the page's set_lang): relabel the rest.
    void set_on_lang(std::function<void()> relabel) { m_relabel = std::move(relabel); }

    // Whether an event is a state a reloaded page gets again, or news once.
    enum class Keep { Yes, No };
    // An event for the page: held for a page that is loading or cannot be
    // seen, only the newest of each kind (of those that are kept). Any
    // thread.
    void emit(const std::string& event, std::string payload_json, Keep keep = Keep::Yes);
    // Sends what the page's channel holds, if it can take it now.
    void deliver_held();
    // A failure toast on the page, news once (a page loaded later does not
    // show it again). False, showing nothing, when the page cannot take it
    // now (loading, or its window not seen). UI thread.
    bool show_toast(const std::string& text);
    void run_script(const std::string& script);

private:
    // The page, as the caller of the commands. UI thread.
    class WindowCaller final : public PageCaller {
    public:
        explicit WindowCaller(PageHost& host) : m_host(host) {}
        std::string_view source() const override { return "window"; }
        Lang lang(const PageCall& call) const override;
        Admit admit(PageCall& call) override;
        CommandReply reply_to(const PageCall& call) override;
        void unknown(const PageCall& call) override;
        void refused(const PageRefusal& refusal) override;
        void dropped(const PageDrop& drop) override;
        void choose_lang(Lang lang) override;
        void signal(const PageSignal& signal) override;

    private:
        PageHost& m_host;
    };

    // The C callbacks: each forwards to the host and lets no exception out.
    static void serve(WebKitURISchemeRequest* request, gpointer self);
    static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self);
    static void message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                        gpointer self);
    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                 gpointer self);

    void answer(long long id, const CommandResult& result);
    // One message to the page's bridge.
    void send_message(const std::string& text);
    void on_load_started();
    void on_load_finished();

    FrontEnd& m_front;  // its UI thread
    TestControl& m_control;
    PageFiles m_pages;
    const Bridge* m_bridge = nullptr;
    WebKitWebView* m_view = nullptr;
    std::function<bool()> m_can_deliver;
    std::function<void()> m_relabel;
    bool m_setup_done = false;
    bool m_page_ready = false;
    std::vector<PageCall> m_early_calls;  // page calls made during setup
    EventChannel m_channel;               // to the page
};

}  // namespace tinkerholt::gtk

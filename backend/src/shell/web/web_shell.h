#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/event_channel.h"
#include "app/front_end.h"
#include "app/page_files.h"
#include "app/page_message.h"
#include "ports/bridge.h"
#include "shell/web/rules.h"
#include "sys/result.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;
typedef struct _GMainLoop GMainLoop;

namespace tinkerholt::web {

struct WebShellOptions {
    ListenAddress listen;
    // The secret of the printed address; also accepted as a bearer token.
    std::string token;
};

// The shell of browser mode: an HTTP server on the GLib main loop that
// serves the embedded page and carries the bridge over one WebSocket per
// browser tab. Events go to every connected tab through a channel of its own;
// each tab holds at most one unacknowledged message and, behind it, only the
// newest event of each kind, so a slow tab costs a bounded amount of memory
// and never holds up the rest. Each tab has its own language.
class WebShell : public FrontEnd {
public:
    // Binds the address, or says why it cannot.
    static Result<std::unique_ptr<WebShell>> create(WebShellOptions options);
    ~WebShell() override;
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // The address to open: http://HOST:PORT/?token=TOKEN, with the port bound.
    std::string page_address() const;

    // Commands go to this table; it must outlive the shell's run.
    void set_bridge(const Bridge* bridge) { m_bridge = bridge; }

    // Serves until SIGINT or SIGTERM.
    void run();

    void emit(const std::string& event, std::string payload_json) override;
    void set_badge(size_t waiting) override;
    void notify(Notice notice) override;
    void post(std::function<void()> work) override;
    // The page opens web addresses in a tab of its own browser: nothing
    // opens on the machine that serves it.
    Links links() const override { return Links::OpenedByThePage; }

private:
    friend struct WebShellCallbacks;

    struct Client {
        SoupWebsocketConnection* conn = nullptr;  // owned reference
        EventChannel channel;
        bool in_flight = false;  // a message awaits its ack
        int open_calls = 0;
        Lang lang = app_lang();  // until the tab says which it reads
    };

    // One tab as the caller of the commands, while one of its messages is
    // taken. Loop thread.
    class TabCaller final : public PageCaller {
    public:
        TabCaller(WebShell& shell, uint64_t id) : m_shell(shell), m_id(id) {}
        // Acknowledgements and resyncs of the tab's event channel.
        void signal(const PageSignal& signal) override;
        // Calls, at most kMaxOpenCalls open at once, in the tab's language.
        std::string_view source() const override { return "browser"; }
        Admit admit(PageCall& call) override;
        Lang lang(const PageCall& call) const override;
        void choose_lang(Lang lang) override;
        CommandReply reply_to(const PageCall& call) override;
        void refused(const PageRefusal& refusal) override;

    private:
        WebShell& m_shell;
        uint64_t m_id;
    };

    explicit WebShell(WebShellOptions options);
    Result<void> start();
    void check_request(SoupServerMessage* msg, const char* path);
    void serve_request(SoupServerMessage* msg, const char* path);
    void check_websocket(SoupServerMessage* msg, const char* path);
    void on_connected(SoupWebsocketConnection* conn);
    void on_message(uint64_t id, std::string_view text);
    void on_closed(uint64_t id);

    // Loop thread only.
    void broadcast(const PublishedPtr& event);
    void pump(Client& client);
    void send(Client& client, const std::string& text);

    WebShellOptions m_options;
    PageFiles m_pages;
    std::string m_cookie_name;
    std::string m_cookie_value;
    std::string m_instance;  // tells this run's notifications from an earlier run's
    SoupServer* m_server = nullptr;
    GMainLoop* m_loop = nullptr;
    uint16_t m_port = 0;
    const Bridge* m_bridge = nullptr;
    std::map<uint64_t, Client> m_clients;
    uint64_t m_next_client = 1;
    std::atomic<uint64_t> m_next_notification{1};
    // The newest kept event of each kind, for tabs that connect later and for
    // /api/fleet. Set by emit on the publishing thread, so what was published
    // before the loop ran is there from its first request on.
    mutable std::mutex m_latest_mutex;
    std::map<std::string, PublishedPtr> m_latest;
};

}  // namespace tinkerholt::web

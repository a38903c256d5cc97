#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "shell/bridge.h"
#include "shell/page/page_files.h"
#include "shell/shell.h"
#include "shell/web/rules.h"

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
// browser tab. Events go to every connected tab; each tab holds at most one
// unacknowledged event and, behind it, only the newest event of each kind,
// so a slow tab costs a bounded amount of memory and never holds up the rest.
class WebShell : public Shell {
public:
    explicit WebShell(WebShellOptions options);
    ~WebShell() override;
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // Binds the address. Returns an error text, or an empty one on success.
    std::string start();

    // The address to open: http://HOST:PORT/?token=TOKEN, with the port bound.
    std::string page_address() const;

    // Commands come from here; must outlive the shell's run.
    void set_bridge(const Bridge* bridge) { m_bridge = bridge; }

    // Serves until SIGINT or SIGTERM.
    void run();

    void emit(const std::string& event, std::string payload_json) override;
    void set_tray_title(std::optional<std::string> title) override;
    void set_menu_labels(std::string, std::string) override {}
    void notify(std::string title, std::string body) override;
    void show_main_window() override {}
    void post(std::function<void()> work) override;

private:
    friend struct WebShellCallbacks;

    struct Client {
        SoupWebsocketConnection* conn = nullptr;  // owned reference
        bool in_flight = false;                   // an event awaits its ack
        // Event name and the whole message, shared by every tab it goes to.
        std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> pending;
        int open_calls = 0;
    };

    void check_request(SoupServerMessage* msg, const char* path);
    void serve_request(SoupServerMessage* msg, const char* path);
    void check_websocket(SoupServerMessage* msg, const char* path);
    void on_connected(SoupWebsocketConnection* conn);
    void on_message(uint64_t id, std::string_view text);
    void on_closed(uint64_t id);

    // Loop thread only.
    void broadcast(const std::string& event, const std::string& payload, bool keep);
    void queue(Client& client, const std::string& event,
               const std::shared_ptr<const std::string>& message);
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
    uint64_t m_next_notification = 1;
    // The newest payload of each kept event, for tabs that connect later.
    std::map<std::string, std::string> m_latest;
};

}  // namespace tinkerholt::web

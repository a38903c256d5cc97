#include "shell/web/web_shell.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "app/page_message.h"
#include "shell/web/refusal_page.h"

namespace tinkerholt::web {

namespace {

constexpr size_t kMaxClients = 32;
constexpr goffset kMaxBody = 1 << 20;
constexpr int kMaxOpenCalls = 64;
// A connection with nothing to read or write for this long is closed. Open
// tabs answer the pings below well within it; a stuck one does not.
constexpr guint kIdleSeconds = 60;
constexpr guint kPingSeconds = 20;

// The page's policy, and no framing by other sites.
const std::string kContentSecurityPolicy = std::string(kPagePolicy) + "; frame-ancestors 'none'";

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer(SoupServerMessage* msg, guint status, const std::string& text = {}) {
    soup_server_message_set_status(msg, status, nullptr);
    std::string body = text.empty() ? std::string(soup_status_get_phrase(status)) + "\n" : text;
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                     body.data(), body.size());
}

// Refusals end the connection.
void refuse(SoupServerMessage* msg, guint status) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
    answer(msg, status);
}

// A refused request that announced a body: the library would still read the
// whole body before answering, so the answer goes out on the socket here and
// the connection is shut before a byte of the body is taken in.
void refuse_unread(SoupServerMessage* msg, guint status) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                       "\r\nConnection: close\r\nContent-Length: 0\r\n"
                       "Content-Security-Policy: " +
                       kContentSecurityPolicy +
                       "\r\nX-Content-Type-Options: nosniff\r\n"
                       "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\n\r\n";
    if (GSocket* socket = soup_server_message_get_socket(msg)) {
        g_socket_send(socket, text.data(), text.size(), nullptr, nullptr);
        g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    }
    soup_server_message_set_status(msg, status, nullptr);
}

std::string header(SoupServerMessage* msg, const char* name) {
    const char* v =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
    return v ? v : "";
}

std::string raw_path(SoupServerMessage* msg) {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* p = uri ? g_uri_get_path(uri) : nullptr;
    return p ? p : "";
}

std::optional<std::string> query_token(SoupServerMessage* msg) {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* q = uri ? g_uri_get_query(uri) : nullptr;
    if (!q) return std::nullopt;
    GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (!params) return std::string();  // present but unreadable: a wrong token
    std::optional<std::string> out;
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, "token"))) out = v;
    g_hash_table_unref(params);
    return out;
}

// What the page's bridge sends back for every event message it has handled.
constexpr std::string_view kAck = R"({"type":"ack"})";

}  // namespace

// C callbacks; each forwards to the shell and lets no exception out.
struct WebShellCallbacks {
    struct Link {
        WebShell* shell;
        uint64_t id;
    };

    static void early(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer data) {
        try {
            static_cast<WebShell*>(data)->check_request(msg, path);
        } catch (...) {
            refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
        }
    }

    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer data) {
        try {
            static_cast<WebShell*>(data)->serve_request(msg, path);
        } catch (...) {
            refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
        }
    }

    static void handle_ws(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                          gpointer data) {
        static_cast<WebShell*>(data)->check_websocket(msg, path);
    }

    static void connected(SoupServer*, SoupServerMessage*, const char*,
                          SoupWebsocketConnection* conn, gpointer data) {
        try {
            static_cast<WebShell*>(data)->on_connected(conn);
        } catch (...) {
        }
    }

    static void started(SoupServer*, SoupServerMessage* msg, gpointer) {
        if (GSocket* socket = soup_server_message_get_socket(msg))
            g_socket_set_timeout(socket, kIdleSeconds);
    }

    static void message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        auto* link = static_cast<Link*>(data);
        gsize size = 0;
        const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        try {
            link->shell->on_message(link->id, std::string_view(text ? text : "", size));
        } catch (...) {
        }
    }

    static void closed(SoupWebsocketConnection*, gpointer data) {
        auto* link = static_cast<Link*>(data);
        link->shell->on_closed(link->id);
    }

    static void free_link(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

    static gboolean quit(gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_CONTINUE;
    }

    static gboolean run_posted(gpointer data) {
        try {
            (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
    }

    static void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
};

WebShell::WebShell(WebShellOptions options) : m_options(std::move(options)) {
    // Derived from the token, so a restart with the same fixed token keeps
    // the tabs' cookies good and they reconnect on their own.
    gchar* mac = g_compute_hmac_for_string(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(m_options.token.data()),
        m_options.token.size(), "tinkerholt browser session", -1);
    m_cookie_value = mac ? mac : "";
    g_free(mac);
    m_instance = random_hex_token().substr(0, 16);
}

WebShell::~WebShell() {
    // Work posted before the workers stopped still refers to this shell.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    for (auto& [id, client] : m_clients) {
        for (auto fn : {reinterpret_cast<gpointer>(WebShellCallbacks::closed),
                        reinterpret_cast<gpointer>(WebShellCallbacks::message)}) {
            g_signal_handlers_disconnect_matched(client.conn, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                 fn, nullptr);
        }
        g_object_unref(client.conn);
    }
    m_clients.clear();
    if (m_server) {
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    if (m_loop) g_main_loop_unref(m_loop);
}

namespace {

// A socket listening on `address` with the longest queue of connections not
// yet accepted that the system allows (it caps what is asked). libsoup's own
// keeps 10: in a burst of connects the rest waited a second to try again.
GSocket* listening_socket(GSocketAddress* address, GError** error) {
    GSocket* socket = g_socket_new(g_socket_address_get_family(address), G_SOCKET_TYPE_STREAM,
                                   G_SOCKET_PROTOCOL_TCP, error);
    if (!socket) return nullptr;
    // An IPv6 address serves IPv6 only, as libsoup's own listener does.
    if (g_socket_address_get_family(address) == G_SOCKET_FAMILY_IPV6) {
        g_socket_set_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, TRUE, nullptr);
    }
    g_socket_set_listen_backlog(socket, G_MAXINT);
    if (!g_socket_bind(socket, address, TRUE, error) || !g_socket_listen(socket, error)) {
        g_object_unref(socket);
        return nullptr;
    }
    return socket;
}

}  // namespace

Result<std::unique_ptr<WebShell>> WebShell::create(WebShellOptions options) {
    std::unique_ptr<WebShell> shell(new WebShell(std::move(options)));
    if (auto bound = shell->start(); !bound) return Error{bound.error()};
    return shell;
}

Result<void> WebShell::start() {
    m_server = soup_server_new("server-header", "Tinkerholt", nullptr);
    soup_server_add_early_handler(m_server, nullptr, WebShellCallbacks::early, this, nullptr);
    soup_server_add_handler(m_server, nullptr, WebShellCallbacks::handle, this, nullptr);
    soup_server_add_early_handler(m_server, "/ws", WebShellCallbacks::early, this, nullptr);
    soup_server_add_handler(m_server, "/ws", WebShellCallbacks::handle_ws, this, nullptr);
    soup_server_add_websocket_handler(m_server, "/ws", nullptr, nullptr,
                                      WebShellCallbacks::connected, this, nullptr);
    g_signal_connect(m_server, "request-started", G_CALLBACK(WebShellCallbacks::started), this);

    std::string host = m_options.listen.host == "localhost" ? "127.0.0.1" : m_options.listen.host;
    GSocketAddress* address =
        g_inet_socket_address_new_from_string(host.c_str(), m_options.listen.port);
    if (!address) return fail("cannot listen on " + host_for_url(host) + ": not an IP address");
    GError* error = nullptr;
    GSocket* socket = listening_socket(address, &error);
    gboolean ok =
        socket && soup_server_listen_socket(m_server, socket, SoupServerListenOptions(0), &error);
    if (socket) g_object_unref(socket);
    g_object_unref(address);
    if (!ok) {
        std::string text = "cannot listen on " + host_for_url(host) + ":" +
                           std::to_string(m_options.listen.port) + ": " +
                           (error && error->message ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(text);
    }
    GSList* uris = soup_server_get_uris(m_server);
    if (uris) m_port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    m_options.listen.port = m_port;
    m_cookie_name = "tinkerholt-" + std::to_string(m_port);
    return {};
}

std::string WebShell::page_address() const {
    std::string host = m_options.listen.host == "localhost" ? "127.0.0.1" : m_options.listen.host;
    GString* escaped = g_string_new(nullptr);
    g_string_append_uri_escaped(escaped, m_options.token.c_str(), nullptr, FALSE);
    std::string token(escaped->str, escaped->len);
    g_string_free(escaped, TRUE);
    return "http://" + host_for_url(host) + ":" + std::to_string(m_port) + "/?token=" + token;
}

void WebShell::run() {
    m_loop = g_main_loop_new(nullptr, FALSE);
    guint sigint = g_unix_signal_add(SIGINT, WebShellCallbacks::quit, m_loop);
    guint sigterm = g_unix_signal_add(SIGTERM, WebShellCallbacks::quit, m_loop);
    g_main_loop_run(m_loop);
    g_source_remove(sigint);
    g_source_remove(sigterm);
}

// Runs for every request once its headers are in, before any body is read:
// the address, the credentials, the origin and the size are all settled here.
void WebShell::check_request(SoupServerMessage* msg, const char*) {
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(out, "Content-Security-Policy", kContentSecurityPolicy.c_str());
    soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(out, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(out, "X-Frame-Options", "DENY");
    soup_message_headers_replace(out, "Cache-Control", "no-store");

    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    SoupEncoding encoding = soup_message_headers_get_encoding(in);
    bool has_body = encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF ||
                    (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                     soup_message_headers_get_content_length(in) > 0);
    auto refuse = [&](guint status) {
        if (has_body) return refuse_unread(msg, status);
        web::refuse(msg, status);
    };

    // A name someone else's DNS points here (rebinding) is not this server.
    std::string host = header(msg, "Host");
    if (!host_allowed(host, m_options.listen)) return refuse(SOUP_STATUS_FORBIDDEN);

    std::string method = soup_server_message_get_method(msg);
    bool reading = method == "GET" || method == "HEAD";
    // A browser opening the page without its key, or with an earlier
    // start's, is told what to do, in its language; scripts, commands and
    // the WebSocket get the bare status.
    auto refuse_unauthorised = [&] {
        const std::string path = raw_path(msg);
        if (has_body || !reading || path.starts_with("/api/") || path == "/ws")
            return refuse(SOUP_STATUS_UNAUTHORIZED);
        soup_message_headers_replace(out, "Connection", "close");
        soup_server_message_set_status(msg, SOUP_STATUS_UNAUTHORIZED, nullptr);
        const std::string page = refusal_page(reader_lang(header(msg, "Accept-Language")));
        soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                         page.data(), page.size());
    };

    // The address printed at start: trade its token for a cookie and drop
    // the token from the address bar.
    if (auto token = query_token(msg)) {
        if (!reading || !secrets_equal(*token, m_options.token)) return refuse_unauthorised();
        std::string path = raw_path(msg);
        if (path.empty() || path.find("//") == 0) path = "/";
        soup_message_headers_replace(out, "Location", path.c_str());
        std::string cookie =
            m_cookie_name + "=" + m_cookie_value + "; Path=/; HttpOnly; SameSite=Strict";
        soup_message_headers_append(out, "Set-Cookie", cookie.c_str());
        return answer(msg, SOUP_STATUS_SEE_OTHER);
    }

    bool authorised = false;
    if (auto cookie = cookie_value(header(msg, "Cookie"), m_cookie_name))
        authorised = secrets_equal(*cookie, m_cookie_value);
    if (auto bearer = bearer_token(header(msg, "Authorization")))
        authorised = secrets_equal(*bearer, m_options.token) || authorised;
    if (!authorised) return refuse_unauthorised();

    // Cross-site requests: anything that may change state, and the
    // WebSocket that carries every command, must come from this origin. A
    // read carrying a foreign origin is refused too.
    std::string origin = header(msg, "Origin");
    bool needs_origin = !reading || raw_path(msg) == "/ws";
    if ((needs_origin || !origin.empty()) && origin != "http://" + host)
        return refuse(SOUP_STATUS_FORBIDDEN);

    if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF)
        return refuse(SOUP_STATUS_LENGTH_REQUIRED);
    if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_content_length(in) > kMaxBody)
        return refuse(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

void WebShell::serve_request(SoupServerMessage* msg, const char*) {
    std::string method = soup_server_message_get_method(msg);
    if (method != "GET" && method != "HEAD") {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                     "GET, HEAD");
        return answer(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    }
    std::string path = raw_path(msg);
    // Scripts read the fleet (every machine's sessions) and the hosts as the
    // page last got them.
    if (path == "/api/fleet" || path == "/api/hosts") {
        PublishedPtr latest;
        {
            std::lock_guard lock(m_latest_mutex);
            auto it = m_latest.find(path == "/api/fleet" ? "fleet-update" : "hosts-update");
            if (it != m_latest.end()) latest = it->second;
        }
        std::string_view body = latest ? std::string_view(latest->payload) : "[]";
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(),
                                         body.size());
        return;
    }
    auto name = page_name_for_path(path);
    // The desktop's bridge talks to its window; this mode has its own.
    if (name == "bridge.js") name = "web-bridge.js";
    auto file = name ? m_pages.find(*name) : std::nullopt;
    if (!file) return answer(msg, SOUP_STATUS_NOT_FOUND);
    std::string type(file->content_type);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // The data lives as long as the process.
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_STATIC, file->data.data(),
                                     file->data.size());
}

void WebShell::check_websocket(SoupServerMessage* msg, const char* path) {
    if (std::string_view(path ? path : "") != "/ws") return answer(msg, SOUP_STATUS_NOT_FOUND);
    if (m_clients.size() >= kMaxClients) return refuse(msg, SOUP_STATUS_SERVICE_UNAVAILABLE);
    // Otherwise no status: the handshake goes ahead.
}

void WebShell::on_connected(SoupWebsocketConnection* conn) {
    uint64_t id = m_next_client++;
    Client& client = m_clients[id];
    client.conn = G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(conn), SOUP_TYPE_WEBSOCKET_CONNECTION,
                                             SoupWebsocketConnection);
    soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxPageMessageBytes);
    soup_websocket_connection_set_keepalive_interval(conn, kPingSeconds);
    g_signal_connect_data(conn, "message", G_CALLBACK(WebShellCallbacks::message),
                          new WebShellCallbacks::Link{this, id}, WebShellCallbacks::free_link,
                          GConnectFlags(0));
    g_signal_connect_data(conn, "closed", G_CALLBACK(WebShellCallbacks::closed),
                          new WebShellCallbacks::Link{this, id}, WebShellCallbacks::free_link,
                          GConnectFlags(0));
    // A tab that (re)connects gets the current state at once, whole.
    std::lock_guard lock(m_latest_mutex);
    for (const auto& [event, latest] : m_latest) client.channel.put(latest);
    pump(client);
}

void WebShell::on_message(uint64_t id, std::string_view text) {
    auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    Client& client = it->second;
    // Every event message is acknowledged; this one needs no parsing.
    if (text == kAck) {
        client.in_flight = false;
        pump(client);
        return;
    }
    TabCaller caller(*this, id);
    take_page_message(text, m_bridge, caller);
}

Lang WebShell::TabCaller::lang(const PageCall&) const {
    auto it = m_shell.m_clients.find(m_id);
    return it == m_shell.m_clients.end() ? app_lang() : it->second.lang;
}

PageCaller::Admit WebShell::TabCaller::admit(PageCall& call) {
    Client& client = m_shell.m_clients.at(m_id);
    if (client.open_calls >= kMaxOpenCalls) {
        m_shell.send(client,
                     reply_text(call.id, CommandResult::reject("busy: too many open calls")));
        return Admit::Taken;
    }
    ++client.open_calls;
    return Admit::Now;
}

CommandReply WebShell::TabCaller::reply_to(const PageCall& call) {
    // The answer may come later and from another thread, when the tab may
    // be gone.
    return [shell = &m_shell, id = m_id, call_id = call.id](const CommandResult& r) {
        shell->post([shell, id, text = reply_text(call_id, r)] {
            auto found = shell->m_clients.find(id);
            if (found == shell->m_clients.end()) return;
            --found->second.open_calls;
            shell->send(found->second, text);
        });
    };
}

void WebShell::TabCaller::refused(const PageRefusal& refusal) {
    m_shell.send(m_shell.m_clients.at(m_id),
                 reply_text(refusal.id, CommandResult::reject(refusal.error)));
}

void WebShell::TabCaller::choose_lang(Lang lang) {
    // The language belongs to the tab: its toasts, answers and notifications
    // are in the one it reads, whatever other tabs read.
    m_shell.m_clients.at(m_id).lang = lang;
}

void WebShell::TabCaller::signal(const PageSignal& signal) {
    Client& client = m_shell.m_clients.at(m_id);
    if (signal.type == "ack") {
        client.in_flight = false;
    } else if (signal.type == "resync") {
        // The tab lacks what a repeat or a patch of this event builds on.
        client.channel.forget(signal.text);
    }
    m_shell.pump(client);
}

void WebShell::on_closed(uint64_t id) {
    auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    SoupWebsocketConnection* conn = it->second.conn;
    m_clients.erase(it);
    // Drop our reference once the signal emission is over.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer c) {
            g_object_unref(c);
            return G_SOURCE_REMOVE;
        },
        conn, nullptr);
}

void WebShell::broadcast(const PublishedPtr& event) {
    for (auto& [id, client] : m_clients) {
        client.channel.put(event);
        pump(client);
    }
}

void WebShell::pump(Client& client) {
    if (client.in_flight) return;
    auto delivery = client.channel.take();
    if (!delivery) return;
    client.in_flight = true;
    send(client, message_text(*delivery));
}

void WebShell::send(Client& client, const std::string& text) {
    if (soup_websocket_connection_get_state(client.conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(client.conn, text.c_str());
}

void WebShell::emit(const std::string& event, std::string payload_json) {
    // Checked and split here, on the publishing thread; the payload is
    // spliced into messages as it stands, so it must be JSON.
    PublishedPtr published = publish_event(event, std::move(payload_json));
    if (!published) return;
    {
        std::lock_guard lock(m_latest_mutex);
        m_latest[event] = published;
    }
    post([this, published = std::move(published)] { broadcast(published); });
}

void WebShell::set_badge(size_t waiting) {
    // The tray's label is the waiting count; a tab shows it in its title.
    emit("waiting-count", "{\"count\":" + std::to_string(waiting) + "}");
}

void WebShell::notify(Notice notice) {
    // Only for the tabs open now, each in its own language: a later tab must
    // not repeat it. Both languages share the id, by which tabs of one
    // browser show it once between them.
    const std::string id = m_instance + ":" + std::to_string(m_next_notification++);
    auto in = [&](Lang lang) {
        nlohmann::json note = {
            {"id", id}, {"title", notice.title.in(lang)}, {"body", notice.body.in(lang)}};
        return publish_event("notification", dump(note), false);
    };
    PublishedPtr ja = in(Lang::Ja);
    PublishedPtr en = in(Lang::En);
    post([this, ja = std::move(ja), en = std::move(en)] {
        for (auto& [cid, client] : m_clients) {
            client.channel.put(client.lang == Lang::Ja ? ja : en);
            pump(client);
        }
    });
}

void WebShell::post(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, WebShellCallbacks::run_posted,
                    new std::function<void()>(std::move(work)), WebShellCallbacks::free_posted);
}

}  // namespace tinkerholt::web

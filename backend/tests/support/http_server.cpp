/*
 * Runs a loopback HTTP server for tests. The constructor binds an ephemeral port and starts one
 * thread that accepts connections and handles each in turn. Each request head is read within size
 * and time bounds, parsed, recorded, and matched by its path without query against the routes set
 * by route. The canned answer may be delayed, sent without Content-Length, or left unfinished.
 * pause holds those waits and ends early when the destructor sets m_stopping or the client closes.
 * m_mutex guards the routes, the recorded requests and the stop flag shared by the test thread and
 * the server thread.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tinkerholt::test {
namespace {

// A 64 KiB cap on the request head; a head that reaches it is parsed as far as it got.
constexpr size_t kMaxRequestBytes = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. Any error or zero-byte send
// ends the loop and leaves the rest unsent.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Gives the reason phrase for the status line; codes not listed get the generic word Status.
std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Trims spaces and tabs from both ends, plus a trailing carriage return; used on header values.
std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Reads up to the blank line that ends the request head, with a bound on
// both size and time so a stuck client cannot hold the server.
std::string read_head(int fd) {
    std::string data;
    char buf[4096];
    // Stops at the first blank line, at 64 KiB, after 5 seconds without data, or when the peer
    // closes or errors. Whatever has arrived is returned, possibly incomplete, and bytes read past
    // the blank line are never parsed.
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < kMaxRequestBytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Splits the request line at its first two spaces: the method comes before the first and the
// target between them. With no second space, the npos length makes the target run to the end of
// the line, as in "GET /x". Header lines are read until an empty line or one without CRLF. Lines
// without a colon are skipped, names are kept as sent, and values are trimmed.
RecordedRequest parse_head(const std::string& head) {
    RecordedRequest req;
    size_t line_end = head.find("\r\n");
    std::string_view first(head.data(), line_end == std::string::npos ? head.size() : line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 != std::string_view::npos) {
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
    }
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string_view line(head.data() + pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            req.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(strip(line.substr(colon + 1))));
        }
        pos = end + 2;
    }
    return req;
}

}  // namespace

// Scans in received order, so a repeated header yields its first value. An absent header yields an
// empty string, the same as an empty value.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return {};
}

TestHttpServer::TestHttpServer() {
    m_listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_listen_fd) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname then reads which one so origin can
    // report it.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(m_listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd.get(), 16) != 0 ||
        ::getsockname(m_listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("bind/listen failed");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, so serve only runs once the socket is listening and m_port is set.
    m_thread = std::thread([this] { serve(); });
}

// Setting the flag under the lock and notifying ends a pause within one step, and serve sees it
// within its 50 ms poll. join then waits for the connection in hand to finish.
TestHttpServer::~TestHttpServer() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop_cv.notify_all();
    m_thread.join();
}

std::string TestHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void TestHttpServer::route(const std::string& path, CannedResponse response) {
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(response);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool TestHttpServer::pause(int fd, std::chrono::milliseconds wait) {
    // Short steps so that both a stop and a client that gave up end the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    // Each 20 ms step first waits on the stop condition, then checks without blocking whether the
    // client closed. A readable socket whose peek returns 0 or an error means the client is gone;
    // a client that merely sends more data keeps the wait going.
    while (std::chrono::steady_clock::now() < until) {
        {
            std::unique_lock lock(m_mutex);
            if (m_stop_cv.wait_for(lock, std::chrono::milliseconds(20),
                                   [this] { return m_stopping; })) {
                return false;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
        }
    }
    return true;
}

void TestHttpServer::serve() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
        }
        pollfd p{m_listen_fd.get(), POLLIN, 0};
        // The 50 ms poll bounds how long a stop goes unnoticed while no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        sys::UniqueFd fd(::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        // Connections are served one at a time on this thread, so a delayed answer holds up the
        // next client. The UniqueFd closes the socket when handle returns, which is what ends each
        // answer.
        handle(fd.get());
    }
}

void TestHttpServer::handle(int fd) {
    // The request is recorded before routing, so 404s and answers dropped during a delay still
    // appear in requests.
    RecordedRequest req = parse_head(read_head(fd));
    CannedResponse resp;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(req);
        // Routes match the path without the query; for example, /api?x=1 uses the route for /api.
        // The answer is copied under the lock, so route can change it during the delay.
        std::string path = req.target.substr(0, req.target.find('?'));
        auto it = m_routes.find(path);
        if (it == m_routes.end()) {
            resp.status = 404;
            resp.body = "not found";
        } else {
            resp = it->second;
        }
    }
    // Nothing is sent if the client left or the server stopped during the delay.
    if (resp.delay.count() > 0 && !pause(fd, resp.delay)) return;

    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : resp.headers) head += name + ": " + value + "\r\n";
    if (resp.never_finish) {
        // Announces 1000 bytes more than are sent, so the client keeps waiting for the rest while
        // pause holds the connection open.
        head += "Content-Length: " + std::to_string(resp.body.size() + 1000) + "\r\n\r\n";
        send_all(fd, head);
        send_all(fd, resp.body);
        pause(fd, std::chrono::hours(1));
        return;
    }
    // Without Content-Length the client finds the body's end only when the socket closes after
    // handle returns.
    if (!resp.omit_length) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    head += "\r\n";
    send_all(fd, head);
    send_all(fd, resp.body);
}

}  // namespace tinkerholt::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sys/fd.h"

namespace tinkerholt::test {

// What the server answers on one path.
struct CannedResponse {
    CannedResponse(int status = 200, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                   bool never_finish = false)
        : status(status),
          body(std::move(body)),
          headers(std::move(headers)),
          delay(delay),
          never_finish(never_finish) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait this long before answering (cut short when the server stops or
    // the client gives up).
    std::chrono::milliseconds delay{0};
    // Send the status line, headers and a first piece of the body, then
    // nothing more until the server stops or the client gives up (an answer
    // that never ends).
    bool never_finish = false;
    // Leave out Content-Length: the body ends when the connection closes.
    bool omit_length = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order received

    // The value of the first header with this name (case-insensitive).
    std::string header(std::string_view name) const;
};

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, serving
// canned answers one connection at a time on its own thread. Unknown paths
// answer 404. Every connection is closed after its answer. The destructor
// stops and joins the thread, also while an answer is being held back.
class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;

    void route(const std::string& path, CannedResponse response);
    std::vector<RecordedRequest> requests() const;

private:
    void serve();
    void handle(int fd);
    // Waits up to `wait`; false when the server is stopping or the client on
    // `fd` has gone away.
    bool pause(int fd, std::chrono::milliseconds wait);

    sys::UniqueFd m_listen_fd;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_stop_cv;
    bool m_stopping = false;
    std::map<std::string, CannedResponse> m_routes;
    std::vector<RecordedRequest> m_requests;
    std::thread m_thread;
};

}  // namespace tinkerholt::test

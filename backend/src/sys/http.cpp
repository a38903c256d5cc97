#include "sys/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "sys/secret.h"

namespace tinkerholt::sys {
namespace {

CURLcode global_init() {
    // curl_global_init is not thread-safe itself; it must run once before any
    // handle exists, whichever thread asks first.
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Header lines may carry a bearer token: overwrite each copy before freeing.
struct SlistDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* item = list; item; item = item->next) {
            if (item->data) wipe(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct BodySink {
    std::string* body;
    size_t limit;
    bool over_limit = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;
    if (sink->body->size() + bytes > sink->limit) {
        sink->over_limit = true;
        return 0;  // makes the transfer fail with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

std::atomic<bool> g_aborted{false};

// libcurl calls this during a transfer, at least about once a second even
// when nothing arrives; a non-zero answer ends the transfer.
int check_abort(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return g_aborted.load() ? 1 : 0;
}

Error transport_error(std::string text) { return Error{std::move(text)}; }

}  // namespace

void abort_transfers() { g_aborted = true; }

void allow_transfers() { g_aborted = false; }

Result<HttpAnswer> http_get(const HttpRequest& request) {
    if (g_aborted) return transport_error("aborted: the program is ending");
    if (CURLcode rc = global_init(); rc != CURLE_OK) {
        return transport_error(curl_easy_strerror(rc));
    }
    // Everything the handle points at is declared before it, so it outlives
    // the handle's cleanup.
    Slist headers;
    for (const auto& [name, value] : request.headers) {
        Secret line(name + ": " + value);
        curl_slist* next = curl_slist_append(headers.get(), line.value().c_str());
        if (!next) return transport_error("out of memory while building the request");
        if (!headers) headers.reset(next);
    }
    HttpAnswer result;
    BodySink sink{&result.body, request.max_body_bytes};
    char error_buffer[CURL_ERROR_SIZE];
    error_buffer[0] = '\0';

    Easy easy(curl_easy_init());
    if (!easy) return transport_error("could not create an HTTP client handle");
    CURL* h = easy.get();

    const long timeout_ms = static_cast<long>(request.timeout.count());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Worker threads must not get SIGALRM from the resolver's time limit.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);

    const CURLcode rc = curl_easy_perform(h);
    if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
        return transport_error("answer body larger than " + std::to_string(request.max_body_bytes) +
                               " bytes");
    }
    if (rc != CURLE_OK) {
        return transport_error(error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    curl_off_t retry_after = 0;
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
        result.retry_after_s = static_cast<uint64_t>(retry_after);
    return result;
}

}  // namespace tinkerholt::sys

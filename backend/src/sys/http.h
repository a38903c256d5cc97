#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sys/result.h"

namespace tinkerholt::sys {

struct HttpRequest {
    std::string url;
    // Sent in this order, after the client's own Host and Accept lines.
    std::vector<std::pair<std::string, std::string>> headers;
    // For the whole exchange, from connecting to the last byte of the answer.
    std::chrono::milliseconds timeout{15000};
    // Redirects followed before giving up with a transport error.
    long max_redirects = 5;
    // A larger answer body is a transport error rather than a truncated body.
    size_t max_body_bytes = 4 * 1024 * 1024;
};

// An HTTP answer, whatever its status.
struct HttpAnswer {
    long status = 0;
    std::string body;
    // What a Retry-After header asks for, in seconds from now (a date is
    // turned into seconds too); 0 without one.
    uint64_t retry_after_s = 0;
};

// One GET over http:// or https://; the HTTP client's description of the
// failure when no answer came. with certificate checks on and proxies
// from the environment. Blocks until the answer is complete or the time
// limit passes. Safe to call from several threads at once; never throws.
// Header values may hold secrets: the client's copies are overwritten
// before they are freed, and nothing is logged.
Result<HttpAnswer> http_get(const HttpRequest& request);

// Ends every transfer in progress soon (within about a second) and every
// later one at once, each with a transport error. For quitting, so no thread
// is left waiting on a server that does not answer.
void abort_transfers();

// Lets transfers run again once whatever was ending has ended.
void allow_transfers();

}  // namespace tinkerholt::sys

#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "usage/token_source.h"
#include "usage/usage.h"

namespace tinkerholt {

struct UsageFetchOptions {
    // Scheme, host and port of the usage service, without a trailing path.
    std::string origin;
    std::chrono::milliseconds timeout{15000};
};

// TINKERHOLT_USAGE_ORIGIN from the environment when set and not empty, else
// the origin the program was built with.
std::string usage_origin();

// One request to the usage service with the token from `tokens`. Never fails
// as such: every failure is a Usage with ok false and a text to show. The
// token is used for this request only and overwritten afterwards.
Usage fetch_usage_api(const TokenSource& tokens, const UsageFetchOptions& options);

// The same with this platform's token source and the configured origin.
Usage fetch_usage_api();

// The status line's fresh figures, else the cache file when it is usable,
// else one request to the service when the process's gate lets one go out
// (else the gate's last answer; nothing before the first).
std::optional<Usage> refresh_usage(const UsageSources& sources = {});

}  // namespace tinkerholt

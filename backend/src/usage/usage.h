#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tinkerholt {

// One rate-limit window.
struct UsageWindow {
    double utilization = 0;  // percent used, as the service reports it
    uint64_t resets_at = 0;  // seconds since the epoch; 0 when unknown
};

// One fetch result, the payload of "usage-update". Field order is JSON order.
struct Usage {
    bool ok = false;
    std::string error;  // ready to show; empty when ok
    bool rate_limited = false;
    uint64_t fetched_ms = 0;
    std::optional<UsageWindow> five_hour;
    std::optional<UsageWindow> seven_day;
    std::optional<UsageWindow> seven_day_opus;
    // Why it failed, for the page to say in its own language (see
    // usage/failure.h): a code, and the raw detail that goes with it.
    std::string error_code;
    std::string error_detail;
};

// Receives the JSON text of a Usage to send to the page as "usage-update".
using UsageEmitFn = std::function<void(const std::string& json)>;

nlohmann::ordered_json to_json(const UsageWindow& window);
// Every window key present (null when absent); a non-finite utilization is
// null. The failure's code and detail follow the windows.
nlohmann::ordered_json to_json(const Usage& usage);
// The JSON text, with any invalid UTF-8 in the error text replaced.
std::string usage_json_text(const Usage& usage);

// A window object as the service and the cache file write it; nothing when
// the value is not an object. Unusable fields read as 0.
std::optional<UsageWindow> parse_window(const nlohmann::json& value);

// Fills the three windows from an object holding "five_hour", "seven_day"
// and "seven_day_opus" (or, when that key is absent, "seven_day_oauth").
// A missing key leaves its window absent; anything but an object is ignored.
void fill_windows(Usage& usage, const nlohmann::json& windows);

// The cache file another tool may keep: TINKERHOLT_USAGE_CACHE when set and
// not empty, else /tmp/claude-usage-cache.json.
std::string usage_cache_path();

// The cache file's windows, stamped with `now_ms`; nothing when the file is
// missing, not a regular file, larger than 1 MiB, not JSON, or has no "data"
// object holding "five_hour" or "seven_day". Only reads the file.
std::optional<Usage> read_usage_cache(const std::string& path, uint64_t now_ms);
std::optional<Usage> read_usage_cache();

}  // namespace tinkerholt

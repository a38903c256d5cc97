#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tinkerholt {

// One rate-limit window.
struct UsageWindow {
    double utilization = 0;  // percent used, as the service reports it
    uint64_t resets_at = 0;  // seconds since the epoch; 0 when unknown
};

// One window as the service lists it: its kind ("session", "weekly_all",
// "weekly_scoped" or one we do not know yet), the model a scoped window
// counts ("" for the others), how much is used and when it resets, and the
// service's word for how serious that is ("normal", ...; "" when not given).
struct UsageLimit {
    std::string kind;
    std::string model;
    double utilization = 0;
    uint64_t resets_at = 0;
    std::string severity;

    bool operator==(const UsageLimit&) const = default;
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
    // Every window the source reported, in its order.
    std::vector<UsageLimit> windows;
    // Not sent: how long the service asked us to wait (a 429's Retry-After),
    // in seconds; 0 when it did not say.
    uint64_t retry_after_s = 0;
};

// Receives the JSON text of a Usage to send to the page as "usage-update".
using UsageEmitFn = std::function<void(const std::string& json)>;

nlohmann::ordered_json to_json(const UsageWindow& window);
nlohmann::ordered_json to_json(const UsageLimit& limit);
// Every window key present (null when absent), then the failure's code and
// detail, then "windows"; a non-finite utilization is null.
nlohmann::ordered_json to_json(const Usage& usage);
// The JSON text, with any invalid UTF-8 in the error text replaced.
std::string usage_json_text(const Usage& usage);

// A window object as the service and the cache file write it; nothing when
// the value is not an object. Unusable fields read as 0.
std::optional<UsageWindow> parse_window(const nlohmann::json& value);

// Fills the three windows from an object holding "five_hour", "seven_day"
// and "seven_day_opus" (or, when that key is absent, "seven_day_oauth"),
// then `windows` by fill_limits. A missing key leaves its window absent;
// anything but an object is ignored.
void fill_windows(Usage& usage, const nlohmann::json& windows);

// Fills `windows` from an answer (or the cache file's "data"): its "limits"
// list when that has a usable entry, else the fixed keys (five_hour as
// "session", seven_day as "weekly_all", seven_day_sonnet and seven_day_opus
// or seven_day_oauth as "weekly_scoped" for Sonnet and Opus). An entry
// without a kind is skipped, other missing fields read as empty or 0. Of the
// three fixed windows, those still absent are taken from the list.
void fill_limits(Usage& usage, const nlohmann::json& answer);

// The rate limits Claude Code handed its status line, as kept by the
// `statusline` command: when, and the five-hour and seven-day windows.
struct StatusLineRates {
    uint64_t at_ms = 0;
    std::optional<UsageWindow> five_hour;
    std::optional<UsageWindow> seven_day;
};

// Status-line figures count while they are at most this old.
inline constexpr uint64_t kStatusLineFreshMs = 600'000;

// The usage the status line tells, stamped with its time; nothing when it
// tells none or is older than kStatusLineFreshMs at `now_ms`.
std::optional<Usage> usage_from_status_line(const std::optional<StatusLineRates>& rates,
                                            uint64_t now_ms);

// Where the usage comes from besides the cache file and the service.
struct UsageSources {
    // The status line's figures; empty: there are none.
    std::function<std::optional<StatusLineRates>()> status_line;
};

// The cache file another tool may keep: TINKERHOLT_USAGE_CACHE when set and
// not empty, else /tmp/claude-usage-cache.json.
std::string usage_cache_path();

// The cache file's windows, stamped with `now_ms`; nothing when the file is
// missing, not a regular file, larger than 1 MiB, not JSON, or has no "data"
// object holding "five_hour", "seven_day" or a "limits" list. Only reads
// the file.
std::optional<Usage> read_usage_cache(const std::string& path, uint64_t now_ms);
std::optional<Usage> read_usage_cache();

}  // namespace tinkerholt

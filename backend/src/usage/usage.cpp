#include "usage/usage.h"

#include <cmath>

#include "sessions/record.h"
#include "sys/clock.h"
#include "sys/fd.h"
#include "sys/setting.h"

namespace tinkerholt {
namespace {

constexpr size_t kMaxCacheBytes = 1024 * 1024;

}  // namespace

nlohmann::ordered_json to_json(const UsageWindow& window) {
    nlohmann::ordered_json j;
    if (std::isfinite(window.utilization)) {
        j["utilization"] = window.utilization;
    } else {
        j["utilization"] = nullptr;
    }
    j["resets_at"] = window.resets_at;
    return j;
}

nlohmann::ordered_json to_json(const Usage& usage) {
    auto window = [](const std::optional<UsageWindow>& w) {
        return w ? to_json(*w) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["ok"] = usage.ok;
    j["error"] = usage.error;
    j["rate_limited"] = usage.rate_limited;
    j["fetched_ms"] = usage.fetched_ms;
    j["five_hour"] = window(usage.five_hour);
    j["seven_day"] = window(usage.seven_day);
    j["seven_day_opus"] = window(usage.seven_day_opus);
    j["error_code"] = usage.error_code;
    j["error_detail"] = usage.error_detail;
    return j;
}

std::string usage_json_text(const Usage& usage) {
    return to_json(usage).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<UsageWindow> parse_window(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    UsageWindow w;
    if (auto u = value.find("utilization"); u != value.end() && u->is_number()) {
        w.utilization = u->get<double>();
    }
    if (auto r = value.find("resets_at"); r != value.end()) {
        if (r->is_string()) {
            // A time before the epoch has no place in an unsigned count of
            // seconds; it is as unusable as text that does not parse.
            auto ms = parse_iso_ms(r->get_ref<const std::string&>());
            if (ms && *ms >= 0) w.resets_at = static_cast<uint64_t>(*ms / 1000);
        } else if (r->is_number_unsigned()) {
            w.resets_at = r->get<uint64_t>();
        } else if (r->is_number_integer() && r->get<int64_t>() >= 0) {
            w.resets_at = static_cast<uint64_t>(r->get<int64_t>());
        }
    }
    return w;
}

void fill_windows(Usage& usage, const nlohmann::json& windows) {
    if (!windows.is_object()) return;
    auto take = [&](const char* key) -> std::optional<UsageWindow> {
        auto it = windows.find(key);
        return it == windows.end() ? std::nullopt : parse_window(*it);
    };
    usage.five_hour = take("five_hour");
    usage.seven_day = take("seven_day");
    usage.seven_day_opus =
        windows.contains("seven_day_opus") ? take("seven_day_opus") : take("seven_day_oauth");
}

std::string usage_cache_path() {
    return sys::setting("TINKERHOLT_USAGE_CACHE", "/tmp/claude-usage-cache.json");
}

std::optional<Usage> read_usage_cache(const std::string& path, uint64_t now_ms) {
    auto text = sys::read_small_file(path, kMaxCacheBytes);
    if (!text) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) return std::nullopt;
    if (!data->contains("five_hour") && !data->contains("seven_day")) return std::nullopt;
    Usage usage;
    usage.ok = true;
    usage.fetched_ms = now_ms;
    fill_windows(usage, *data);
    return usage;
}

std::optional<Usage> read_usage_cache() {
    return read_usage_cache(usage_cache_path(), sys::now_ms());
}

}  // namespace tinkerholt

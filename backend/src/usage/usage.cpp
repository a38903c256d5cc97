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
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const UsageLimit& w : usage.windows) windows.push_back(to_json(w));
    j["windows"] = std::move(windows);
    return j;
}

nlohmann::ordered_json to_json(const UsageLimit& limit) {
    nlohmann::ordered_json j;
    j["kind"] = limit.kind;
    j["model"] = limit.model;
    if (std::isfinite(limit.utilization)) {
        j["utilization"] = limit.utilization;
    } else {
        j["utilization"] = nullptr;
    }
    j["resets_at"] = limit.resets_at;
    j["severity"] = limit.severity;
    return j;
}

std::string usage_json_text(const Usage& usage) {
    return to_json(usage).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Seconds since the epoch from ISO-8601 text or a non-negative whole
// number; 0 for anything else.
uint64_t reset_seconds(const nlohmann::json& r) {
    if (r.is_string()) {
        // A time before the epoch has no place in an unsigned count of
        // seconds; it is as unusable as text that does not parse.
        auto ms = parse_iso_ms(r.get_ref<const std::string&>());
        if (ms && *ms >= 0) return static_cast<uint64_t>(*ms / 1000);
    } else if (r.is_number_unsigned()) {
        return r.get<uint64_t>();
    } else if (r.is_number_integer() && r.get<int64_t>() >= 0) {
        return static_cast<uint64_t>(r.get<int64_t>());
    }
    return 0;
}

std::string text_at(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One entry of the service's "limits" list; nothing without a kind.
std::optional<UsageLimit> parse_limit(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    UsageLimit w;
    w.kind = text_at(entry, "kind");
    if (w.kind.empty()) return std::nullopt;
    if (auto p = entry.find("percent"); p != entry.end() && p->is_number()) {
        w.utilization = p->get<double>();
    }
    if (auto r = entry.find("resets_at"); r != entry.end()) w.resets_at = reset_seconds(*r);
    w.severity = text_at(entry, "severity");
    if (auto scope = entry.find("scope"); scope != entry.end() && scope->is_object()) {
        if (auto model = scope->find("model"); model != scope->end() && model->is_object()) {
            w.model = text_at(*model, "display_name");
            if (w.model.empty()) w.model = text_at(*model, "id");
        }
    }
    return w;
}

UsageLimit limit_of(std::string kind, std::string model, const UsageWindow& w) {
    return UsageLimit{std::move(kind), std::move(model), w.utilization, w.resets_at, ""};
}

}  // namespace

std::optional<UsageWindow> parse_window(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    UsageWindow w;
    if (auto u = value.find("utilization"); u != value.end() && u->is_number()) {
        w.utilization = u->get<double>();
    }
    if (auto r = value.find("resets_at"); r != value.end()) w.resets_at = reset_seconds(*r);
    return w;
}

void fill_limits(Usage& usage, const nlohmann::json& answer) {
    if (!answer.is_object()) return;
    usage.windows.clear();
    auto list = answer.find("limits");
    if (list != answer.end() && list->is_array()) {
        for (const auto& entry : *list) {
            if (auto w = parse_limit(entry)) usage.windows.push_back(std::move(*w));
        }
    }
    // A list with nothing usable in it is as good as none.
    if (!usage.windows.empty()) {
        // Answers that no longer carry a fixed key still fill its window.
        auto from_list = [&](std::optional<UsageWindow>& slot, std::string_view kind,
                             std::string_view model) {
            if (slot) return;
            for (const UsageLimit& w : usage.windows) {
                if (w.kind == kind && w.model.starts_with(model)) {
                    slot = UsageWindow{w.utilization, w.resets_at};
                    return;
                }
            }
        };
        from_list(usage.five_hour, "session", "");
        from_list(usage.seven_day, "weekly_all", "");
        from_list(usage.seven_day_opus, "weekly_scoped", "Opus");
        return;
    }
    auto fixed = [&](const char* key) -> std::optional<UsageWindow> {
        auto it = answer.find(key);
        return it == answer.end() ? std::nullopt : parse_window(*it);
    };
    const auto opus =
        answer.contains("seven_day_opus") ? fixed("seven_day_opus") : fixed("seven_day_oauth");
    const std::pair<std::optional<UsageWindow>, std::pair<const char*, const char*>> order[] = {
        {fixed("five_hour"), {"session", ""}},
        {fixed("seven_day"), {"weekly_all", ""}},
        {fixed("seven_day_sonnet"), {"weekly_scoped", "Sonnet"}},
        {opus, {"weekly_scoped", "Opus"}},
    };
    for (const auto& [w, label] : order) {
        if (w) usage.windows.push_back(limit_of(label.first, label.second, *w));
    }
}

std::optional<Usage> usage_from_status_line(const std::optional<StatusLineRates>& rates,
                                            uint64_t now_ms) {
    if (!rates || (!rates->five_hour && !rates->seven_day)) return std::nullopt;
    if (rates->at_ms < now_ms && now_ms - rates->at_ms > kStatusLineFreshMs) return std::nullopt;
    Usage usage;
    usage.ok = true;
    usage.fetched_ms = rates->at_ms;
    usage.five_hour = rates->five_hour;
    usage.seven_day = rates->seven_day;
    if (rates->five_hour) usage.windows.push_back(limit_of("session", "", *rates->five_hour));
    if (rates->seven_day) usage.windows.push_back(limit_of("weekly_all", "", *rates->seven_day));
    return usage;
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
    fill_limits(usage, windows);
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
    const auto limits = data->find("limits");
    const bool listed = limits != data->end() && limits->is_array();
    if (!data->contains("five_hour") && !data->contains("seven_day") && !listed)
        return std::nullopt;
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

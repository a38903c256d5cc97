#include "update/update.h"

#include <charconv>
#include <vector>

#include "sys/http.h"
#include "sys/setting.h"
#include "sys/text.h"

namespace tinkerholt {
namespace {

// A part that is not an optional "+" followed by digits, or that does not fit
// in 64 bits, counts as 0.
uint64_t version_part(std::string_view part) {
    part = sys::trim(part);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

std::vector<uint64_t> version_parts(std::string_view text) {
    std::vector<uint64_t> parts;
    for (;;) {
        size_t dot = text.find('.');
        parts.push_back(version_part(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["has_update"] = info.has_update;
    j["current"] = info.current;
    j["latest"] = info.latest;
    j["url"] = info.url;
    return j;
}

std::string website_origin() {
    return sys::setting("TINKERHOLT_WEBSITE_ORIGIN", TINKERHOLT_WEBSITE_ORIGIN);
}

bool is_newer_version(std::string_view published, std::string_view running) {
    auto p = version_parts(published);
    auto r = version_parts(running);
    for (size_t i = 0; i < std::max(p.size(), r.size()); ++i) {
        uint64_t pv = i < p.size() ? p[i] : 0;
        uint64_t rv = i < r.size() ? r[i] : 0;
        if (pv != rv) return rv < pv;
    }
    return false;
}

UpdateInfo check_update(const UpdateCheckOptions& options) {
    const std::string origin(sys::trim_trailing_slashes(options.origin));

    UpdateInfo info;
    info.current = options.current_version;
    if (origin.empty()) return info;
    info.url = origin + "/#download";

    sys::HttpRequest request;
    request.url = origin + "/latest.json";
    request.headers = {{"User-Agent", "tinkerholt"}};
    request.timeout = options.timeout;
    auto answer = sys::http_get(request);
    if (!answer || answer->status >= 400) return info;

    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return info;
    if (auto v = doc.find("version"); v != doc.end() && v->is_string()) {
        info.latest = v->get<std::string>();
        info.has_update = is_newer_version(info.latest, info.current);
    }
    if (auto u = doc.find("url");
        u != doc.end() && u->is_string() && !u->get_ref<const std::string&>().empty()) {
        info.url = u->get<std::string>();
    }
    return info;
}

UpdateInfo check_update() { return check_update(UpdateCheckOptions{website_origin()}); }

}  // namespace tinkerholt

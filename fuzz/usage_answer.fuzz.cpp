// The usage service's answer (or the cache file another tool writes): any
// bytes, read into the rate-limit windows the page shows.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "usage/usage.h"

using namespace tinkerholt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    Usage usage;
    usage.ok = true;
    fill_windows(usage, doc);
    // What the page receives is always a JSON object of the known shape.
    auto sent = nlohmann::json::parse(usage_json_text(usage), nullptr, false);
    check(sent.is_object());
    for (const char* key : {"five_hour", "seven_day", "seven_day_opus"}) {
        const auto& w = sent[key];
        if (w.is_null()) continue;
        check(w.is_object());
        check(w["utilization"].is_number() || w["utilization"].is_null());
        check(w["resets_at"].is_number_unsigned());
    }
    // And every window of the list, each with a kind to show.
    check(sent["windows"].is_array());
    for (const auto& w : sent["windows"]) {
        check(w["kind"].is_string() && !w["kind"].get<std::string>().empty());
        check(w["model"].is_string() && w["severity"].is_string());
        check(w["utilization"].is_number() || w["utilization"].is_null());
        check(w["resets_at"].is_number_unsigned());
    }
    return 0;
}

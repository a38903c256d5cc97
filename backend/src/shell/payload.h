#pragma once

#include <string_view>

namespace tinkerholt {

// Whether `text` is one complete JSON value and nothing else. Shells splice
// event payloads into what they send the page, so they check this first; it
// runs on every publication, so it is fast on megabytes. Any thread.
bool is_json_payload(std::string_view text);

}  // namespace tinkerholt

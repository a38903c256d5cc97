#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tinkerholt {

// Whether `text` is one complete JSON value and nothing else. Shells splice
// event payloads into what they send the page, so they check this first; it
// runs on every publication, so it is fast on megabytes. Any thread.
bool is_json_payload(std::string_view text);

// Where each element of a JSON array lies in its text, as offset and length;
// nullopt when the text is not an array. Expects a valid JSON value (one that
// is_json_payload accepted).
using JsonSpans = std::vector<std::pair<size_t, size_t>>;
std::optional<JsonSpans> json_array_elements(std::string_view text);

// `next` as a JSON array in which an element that appears in `previous`
// (byte for byte) is replaced by its index there: `[2,0,{...},1]` for
// elements 2 and 0 of `previous`, a new one and element 1. A negative number
// -n after an index stands for the n elements that follow that one in
// `previous`: `[0,-4]` is elements 0 to 4. Both must be arrays as described
// by their spans. Once a fleet is large, nearly all of it is unchanged from
// one second to the next, and a few numbers are far cheaper for the page to
// read than megabytes of sessions. nullopt when a new element is itself a
// number, which would read as an index.
std::optional<std::string> json_array_patch(std::string_view previous,
                                            const JsonSpans& previous_spans, std::string_view next,
                                            const JsonSpans& next_spans);

}  // namespace tinkerholt

#include "shell/payload.h"

#include <simdjson.h>

namespace tinkerholt {

bool is_json_payload(std::string_view text) {
    // One parser per emitting thread, kept: a parser sized for a large fleet
    // is tens of MiB of address space, which a new one would map and fault
    // in again on every publication (only the part in use is resident).
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

}  // namespace tinkerholt

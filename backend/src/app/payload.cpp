#include "app/payload.h"

#include <simdjson.h>

#include <unordered_map>

namespace tinkerholt {

bool is_json_payload(std::string_view text) {
    // One parser per emitting thread, kept: a parser sized for a large fleet
    // is tens of MiB of address space, which a new one would map and fault
    // in again on every publication (only the part in use is resident).
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

std::optional<JsonSpans> json_array_elements(std::string_view text) {
    size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
    };
    skip_space();
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    ++i;
    JsonSpans spans;
    size_t depth = 0;
    size_t start = std::string::npos;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (depth == 0 && (c == ',' || c == ']')) {
            if (start != std::string::npos) {
                // The element ends at its last non-space character.
                size_t end = i;
                while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                                       text[end - 1] == '\n' || text[end - 1] == '\r')) {
                    --end;
                }
                spans.emplace_back(start, end - start);
                start = std::string::npos;
            }
            if (c == ']') return spans;
            continue;
        }
        if (start == std::string::npos) start = i;
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
    }
    return std::nullopt;  // not closed
}

std::optional<std::string> json_array_patch(std::string_view previous,
                                            const JsonSpans& previous_spans, std::string_view next,
                                            const JsonSpans& next_spans) {
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(previous_spans.size());
    for (size_t k = 0; k < previous_spans.size(); ++k) {
        index.emplace(previous.substr(previous_spans[k].first, previous_spans[k].second), k);
    }
    std::string out = "[";
    // A run of elements that follow each other in `previous` as well is its
    // first index and then the negated count of the rest: a fleet in which
    // one session changed is a handful of numbers, not one per session.
    size_t run_from = 0, run_more = 0;
    bool in_run = false;
    auto close_run = [&] {
        if (in_run && run_more > 0) out += ",-" + std::to_string(run_more);
        in_run = false;
    };
    auto comma = [&] {
        if (out.size() > 1) out += ',';
    };
    for (const auto& [offset, length] : next_spans) {
        std::string_view element = next.substr(offset, length);
        auto found = index.find(element);
        if (found != index.end()) {
            const size_t k = found->second;
            if (in_run && k == run_from + run_more + 1) {
                ++run_more;
                continue;
            }
            close_run();
            comma();
            out += std::to_string(k);
            in_run = true;
            run_from = k;
            run_more = 0;
        } else if (element.empty() || element[0] == '-' ||
                   (element[0] >= '0' && element[0] <= '9')) {
            return std::nullopt;
        } else {
            close_run();
            comma();
            out.append(element);
        }
    }
    close_run();
    out += ']';
    return out;
}

}  // namespace tinkerholt

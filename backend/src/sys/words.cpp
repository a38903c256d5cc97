#include "sys/words.h"

#include "sys/text.h"

namespace tinkerholt::sys {

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::string_view rest = trim_start(text);
    while (!rest.empty()) {
        // A word ends where trimming the remainder would start removing
        // bytes, so the white-space set stays the one `trim` defines.
        size_t end = 0;
        while (end < rest.size()) {
            std::string_view tail = rest.substr(end);
            if (trim_start(tail).size() != tail.size()) break;
            ++end;
        }
        words.push_back(rest.substr(0, end));
        rest = trim_start(rest.substr(end));
    }
    return words;
}

namespace {

bool is_env_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_words(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view word : split_words(text)) {
        size_t eq = word.find('=');
        if (eq == std::string_view::npos || !is_env_name(word.substr(0, eq))) continue;
        pairs.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
    return pairs;
}

}  // namespace tinkerholt::sys

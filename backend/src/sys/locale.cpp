#include "sys/locale.h"

#include <cstdlib>

#include "sys/process.h"
#include "sys/text.h"

namespace tinkerholt {

std::string lang_from_locale(std::string_view locale) {
    std::string text(sys::trim(sys::lossy_utf8(locale)));
    if (text.size() < 2) return "en";
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(text[0]) == 'j' && lower(text[1]) == 'a' ? "ja" : "en";
}

std::string defaults_locale() {
    sys::RunSpec spec;
    spec.program = "defaults";
    spec.args = {"read", "-g", "AppleLocale"};
    return sys::run_process(spec).out;
}

std::string env_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return {};
}

}  // namespace tinkerholt

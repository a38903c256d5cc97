#pragma once

#include <string>
#include <string_view>

namespace tinkerholt {

// "ja" when the locale text, decoded and trimmed, starts with "ja" in any
// case; "en" otherwise, also for an empty text.
std::string lang_from_locale(std::string_view locale);

// The locale macOS reports: output of `defaults read -g AppleLocale`, empty
// when the tool cannot be started. Its exit status is not looked at.
std::string defaults_locale();

// The locale of the environment: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, or empty.
std::string env_locale();

// The system locale by this platform's rule (one of the two above, chosen by
// the build).
std::string system_locale();

}  // namespace tinkerholt

#pragma once

#include <string>
#include <string_view>

namespace tinkerholt {

// The back end's language flag, "ja" or "en". Initialised from the system
// locale on first use (once, even if several threads ask at once).
bool is_ja();

// The Japanese or the English text, by the current language.
std::string tr(std::string_view ja, std::string_view en);

// Stores "ja" when `lang` is exactly "ja", else "en".
void set_lang_value(std::string_view lang);

}  // namespace tinkerholt

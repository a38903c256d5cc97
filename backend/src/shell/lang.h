#pragma once

#include <functional>
#include <mutex>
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

// One language flag. The process has one (behind the functions above); tests
// make their own with a locale source of their choosing.
class LangFlag {
public:
    // `locale_source` is asked once, on first use, for the system locale text.
    explicit LangFlag(std::function<std::string()> locale_source);

    bool is_ja();
    void set(std::string_view lang);

private:
    void init();

    std::function<std::string()> m_source;
    std::once_flag m_once;
    std::mutex m_mutex;
    std::string m_value;  // guarded by m_mutex once m_once has run
};

}  // namespace tinkerholt

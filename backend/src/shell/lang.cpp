#include "shell/lang.h"

#include "shell/locale.h"

namespace tinkerholt {

LangFlag::LangFlag(std::function<std::string()> locale_source)
    : m_source(std::move(locale_source)) {}

void LangFlag::init() {
    // The locale tool runs outside the lock; call_once makes a second caller
    // wait until the first has stored the value.
    std::call_once(m_once, [this] {
        std::string value = lang_from_locale(m_source ? m_source() : std::string());
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    });
}

bool LangFlag::is_ja() {
    init();
    std::lock_guard lock(m_mutex);
    return m_value == "ja";
}

void LangFlag::set(std::string_view lang) {
    // A later first use must not overwrite the page's choice with the locale.
    init();
    std::lock_guard lock(m_mutex);
    m_value = lang == "ja" ? "ja" : "en";
}

namespace {
LangFlag& process_flag() {
    static LangFlag* flag =
        new LangFlag(system_locale);  // never destroyed: workers may outlive main
    return *flag;
}
}  // namespace

bool is_ja() { return process_flag().is_ja(); }

std::string tr(std::string_view ja, std::string_view en) { return std::string(is_ja() ? ja : en); }

void set_lang_value(std::string_view lang) { process_flag().set(lang); }

}  // namespace tinkerholt

#include "ports/lang.h"

#include "sys/locale.h"

namespace tinkerholt {

namespace {

// -1: none set on this thread; otherwise a Lang.
thread_local int t_lang = -1;

LangFlag& app_flag() {
    static LangFlag* flag =
        new LangFlag(system_locale);  // never destroyed: workers may outlive main
    return *flag;
}

}  // namespace

Lang lang_named(std::string_view code) { return code == "ja" ? Lang::Ja : Lang::En; }

std::string_view lang_code(Lang lang) { return lang == Lang::Ja ? "ja" : "en"; }

LangFlag::LangFlag(std::function<std::string()> locale_source)
    : m_source(std::move(locale_source)) {}

void LangFlag::init() {
    // The locale tool runs outside the lock; call_once makes a second caller
    // wait until the first has stored the value.
    std::call_once(m_once, [this] {
        Lang value = lang_named(lang_from_locale(m_source ? m_source() : std::string()));
        std::lock_guard lock(m_mutex);
        m_value = value;
    });
}

Lang LangFlag::get() {
    init();
    std::lock_guard lock(m_mutex);
    return m_value;
}

bool LangFlag::is_ja() { return get() == Lang::Ja; }

void LangFlag::set(std::string_view lang) {
    // A later first use must not overwrite the page's choice with the locale.
    init();
    std::lock_guard lock(m_mutex);
    m_value = lang_named(lang);
}

ScopedLang::ScopedLang(Lang lang) : m_previous(t_lang) { t_lang = static_cast<int>(lang); }

ScopedLang::~ScopedLang() { t_lang = m_previous; }

Lang app_lang() { return app_flag().get(); }

void set_lang_value(std::string_view lang) { app_flag().set(lang); }

Lang current_lang() { return t_lang < 0 ? app_lang() : static_cast<Lang>(t_lang); }

bool is_ja() { return current_lang() == Lang::Ja; }

std::string tr(std::string_view ja, std::string_view en) { return std::string(is_ja() ? ja : en); }

Bilingual in_both(const std::function<std::string()>& make) {
    Bilingual out;
    {
        ScopedLang ja(Lang::Ja);
        out.ja = make();
    }
    {
        ScopedLang en(Lang::En);
        out.en = make();
    }
    return out;
}

}  // namespace tinkerholt

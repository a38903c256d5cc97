#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tinkerholt {

// The two languages of every text the back end shows.
enum class Lang { Ja, En };

// Ja for exactly "ja", En for anything else.
Lang lang_named(std::string_view code);
std::string_view lang_code(Lang lang);

// A text in both languages, for what several readers see at once (each
// browser tab has its own language).
struct Bilingual {
    std::string ja;
    std::string en;

    const std::string& in(Lang lang) const { return lang == Lang::Ja ? ja : en; }
    bool operator==(const Bilingual&) const = default;
};

// The language texts are made in on this thread: the one a ScopedLang set
// for the call in progress, else the app's (see set_lang_value).
Lang current_lang();
bool is_ja();

// The Japanese or the English text, by current_lang().
std::string tr(std::string_view ja, std::string_view en);

// What `make` produces in each language (it is run twice, once under each).
Bilingual in_both(const std::function<std::string()>& make);

// Sets this thread's language for the life of the object: a command answers
// in the language of whoever called it. Nests; restores the earlier one.
class ScopedLang {
public:
    explicit ScopedLang(Lang lang);
    ~ScopedLang();
    ScopedLang(const ScopedLang&) = delete;
    ScopedLang& operator=(const ScopedLang&) = delete;

private:
    int m_previous;
};

// The app's language: "ja" when `lang` is exactly "ja", else "en". The
// desktop has one; in browser mode every tab keeps its own and this stays
// the system's.
void set_lang_value(std::string_view lang);
Lang app_lang();

// One language flag. The process has one (behind the functions above); tests
// make their own with a locale source of their choosing.
class LangFlag {
public:
    // `locale_source` is asked once, on first use, for the system locale text.
    explicit LangFlag(std::function<std::string()> locale_source);

    bool is_ja();
    Lang get();
    void set(std::string_view lang);

private:
    void init();

    std::function<std::string()> m_source;
    std::once_flag m_once;
    std::mutex m_mutex;
    Lang m_value = Lang::En;  // guarded by m_mutex once m_once has run
};

}  // namespace tinkerholt

#include "shell/web/refusal_page.h"

#include <cctype>

namespace tinkerholt::web {

Lang reader_lang(std::string_view accept_language) {
    // "en-US,ja;q=0.8": each entry up to its ";" or ",", any place in the list.
    size_t at = 0;
    while (at < accept_language.size()) {
        while (at < accept_language.size() &&
               (accept_language[at] == ' ' || accept_language[at] == ','))
            ++at;
        if (accept_language.size() - at >= 2 &&
            std::tolower(static_cast<unsigned char>(accept_language[at])) == 'j' &&
            std::tolower(static_cast<unsigned char>(accept_language[at + 1])) == 'a')
            return Lang::Ja;
        const size_t next = accept_language.find(',', at);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return Lang::En;
}

std::string refusal_page(Lang lang) {
    const bool ja = lang == Lang::Ja;
    // The words of an open tab that lost its address, and where the key comes from.
    const std::string hint =
        ja ? "サーバーが新しいアドレスで再起動しました — 表示されたリンクを開いてください"
           : "The server restarted with a new address — open the link it printed";
    const std::string key =
        ja ? "このページのアドレスには鍵（/?token=…）が含まれます。tinkerholt serve "
             "が起動時に表示します。"
           : "This page's address carries a key (/?token=…), which tinkerholt serve prints "
             "when it starts.";
    return std::string("<!doctype html>\n<html lang=\"") + (ja ? "ja" : "en") +
           "\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Tinkerholt</title>\n<link rel=\"icon\" href=\"data:,\">\n</head>\n"
           "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;"
           "justify-content:center;background:#11131a;color:#e6e9f2;"
           "font:15px/1.5 system-ui,sans-serif\">\n"
           "<main style=\"max-width:34em;padding:24px;text-align:center\">\n"
           "<p style=\"font:700 14px monospace;letter-spacing:0.18em;color:#e8a13b\">"
           "TINKERHOLT</p>\n<p id=\"hint\">" +
           hint + "</p>\n<p style=\"color:#8b93a7;font-size:13px\">" + key +
           "</p>\n</main>\n</body>\n</html>\n";
}

}  // namespace tinkerholt::web

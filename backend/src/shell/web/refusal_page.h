#pragma once

#include <string>
#include <string_view>

#include "ports/lang.h"

namespace tinkerholt::web {

// The language a browser asks for in its Accept-Language header, as the page
// picks its own: Japanese when any of its languages is Japanese, else
// English.
Lang reader_lang(std::string_view accept_language);

// The small page a browser gets for a page it may not see (no key, or the
// key of an earlier start): the same hint an open tab shows, and where the
// key comes from. Fixed text only (nothing of the request), styled within
// the page's policy (no script, no style sheet of its own).
std::string refusal_page(Lang lang);

}  // namespace tinkerholt::web

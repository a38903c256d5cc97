#include "update/openers.h"
#include "update/update.h"

namespace tinkerholt {

void open_external(std::string_view url) {
    if (is_web_address(url)) open_with_xdg_open(url);
}

void open_external(std::string_view url, const OpenFailed& failed) {
    if (!is_web_address(url)) return failed("not a web address");
    open_with_xdg_open(url, failed);
}

}  // namespace tinkerholt

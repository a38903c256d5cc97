#include "update/openers.h"
#include "update/update.h"

namespace tinkerholt {

void open_external(std::string_view url) {
    if (is_web_address(url)) open_with_xdg_open(url);
}

}  // namespace tinkerholt

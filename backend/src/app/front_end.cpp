#include "app/front_end.h"

namespace tinkerholt {

TrayLabels tray_labels(Lang lang) {
    ScopedLang scope(lang);
    return {tr("Tinkerholt を開く", "Open Tinkerholt"), tr("終了", "Quit"),
            tr("ログイン時に起動", "Start at login")};
}

}  // namespace tinkerholt

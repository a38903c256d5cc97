#include "app/motion_mode.h"

#include "app/front_end.h"
#include "ports/bridge.h"

namespace tinkerholt {

std::optional<Motion> motion_named(std::string_view name) {
    for (Motion m : kMotions) {
        if (name == motion_name(m)) return m;
    }
    return std::nullopt;
}

const char* motion_name(Motion motion) {
    switch (motion) {
        case Motion::Full:
            return "full";
        case Motion::Calm:
            return "calm";
        case Motion::Still:
            return "still";
    }
    return "calm";
}

std::string motion_menu_label(Lang lang) {
    ScopedLang scope(lang);
    return tr("動き", "Motion");
}

std::string motion_label(Motion motion, Lang lang) {
    ScopedLang scope(lang);
    switch (motion) {
        case Motion::Full:
            return tr("フル", "Full");
        case Motion::Calm:
            return tr("おだやか", "Calm");
        case Motion::Still:
            return tr("止める", "Still");
    }
    return {};
}

CommandResult set_motion_answer(FrontEnd& front, const std::string& mode) {
    auto motion = motion_named(mode);
    if (!motion) {
        return CommandResult::reject(
            "command set_motion: argument 'mode' must be full, calm or "
            "still");
    }
    front.post([&front, m = *motion] { front.show_motion(m); });
    return CommandResult::answer();
}

}  // namespace tinkerholt

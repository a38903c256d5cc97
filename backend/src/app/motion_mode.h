#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ports/lang.h"

namespace tinkerholt {

class FrontEnd;
struct CommandResult;

// How much the village moves. The page draws it and keeps the choice; the
// tray shows the one in use and can change it.
enum class Motion { Full, Calm, Still };
inline constexpr Motion kMotions[] = {Motion::Full, Motion::Calm, Motion::Still};

// "full", "calm" or "still", and back; nullopt for anything else.
std::optional<Motion> motion_named(std::string_view name);
const char* motion_name(Motion motion);

// The tray's Motion menu in `lang`: its title, and each mode's item.
std::string motion_menu_label(Lang lang);
std::string motion_label(Motion motion, Lang lang);

// `set_motion`: the page says which mode it uses, and `front` shows it (on
// its UI thread). Any other mode is refused.
CommandResult set_motion_answer(FrontEnd& front, const std::string& mode);

}  // namespace tinkerholt

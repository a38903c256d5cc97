#pragma once

#include <string_view>

#include "ports/bridge.h"

namespace tinkerholt {

// `check_update`'s answer: the UpdateInfo object; it never rejects.
CommandResult check_update_answer();

// `open_external`: opens a web address (anything else is ignored) and
// answers null; it never rejects.
CommandResult open_external_answer(std::string_view url);

}  // namespace tinkerholt

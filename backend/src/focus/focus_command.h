#pragma once

#include <string_view>

#include "ports/bridge.h"

namespace tinkerholt {

// `focus_session`'s answer: the success text, or a rejection with the error
// text as a JSON string.
CommandResult focus_session_answer(std::string_view session_id, std::string_view cwd,
                                   std::string_view agent = "claude");

// The feed's `focus`, for another machine: {"where": ..., "text": ...}, or a
// rejection with the error text.
CommandResult focus_from_afar_answer(std::string_view session_id, std::string_view cwd,
                                     std::string_view agent = "claude");

}  // namespace tinkerholt

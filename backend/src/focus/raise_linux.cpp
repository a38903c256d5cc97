#include "focus/raise.h"

namespace tinkerholt {

// There is no bundle identifier to open here, and selecting the pane already
// shows it in every attached client.
void raise_terminal_app(const std::string&) {}

}  // namespace tinkerholt

/*
 * On macOS, raising a terminal app means opening its bundle id.
 */
#include "focus/raise.h"

namespace tinkerholt {

void raise_terminal_app(const std::string& bundle_id) { open_bundle(bundle_id); }

}  // namespace tinkerholt

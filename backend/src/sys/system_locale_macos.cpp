#include "sys/locale.h"

namespace tinkerholt {

std::string system_locale() { return defaults_locale(); }

}  // namespace tinkerholt

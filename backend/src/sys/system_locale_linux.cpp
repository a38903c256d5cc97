#include "sys/locale.h"

namespace tinkerholt {

std::string system_locale() { return env_locale(); }

}  // namespace tinkerholt

#include "sys/setting.h"

#include <cstdlib>

namespace tinkerholt::sys {

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace tinkerholt::sys

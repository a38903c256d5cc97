#include "sys/secret.h"

#include <cstring>

namespace tinkerholt::sys {

void wipe(void* data, size_t size) {
    if (data && size) ::explicit_bzero(data, size);
}

void wipe(std::string& text) {
    // Also the spare capacity: earlier contents may sit beyond size().
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

}  // namespace tinkerholt::sys

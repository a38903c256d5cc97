#include "sys/setting.h"

#include <cstdlib>

namespace tinkerholt::sys {

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool debug_output() { return setting("TINKERHOLT_DEBUG", "") == "1"; }

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> xdg_dir(const char* name,
                                             const std::filesystem::path& fallback) {
    if (const char* dir = std::getenv(name); dir && dir[0] == '/')
        return std::filesystem::path(dir);
    if (auto home = home_dir()) return *home / fallback;
    return std::nullopt;
}

}  // namespace tinkerholt::sys

// The executable keeps to the core; what needs large libraries (the GTK
// shell, the web server) lives in modules loaded only by the command that
// uses them, so `status`, `--version` and the Claude Code hook start fast.
#include "app/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tinkerholt {

namespace {

// Beside the executable in a build tree; installed, in the module folder
// below the prefix the executable is installed in (whichever prefix that is:
// /usr for the package, /usr/local for an install by hand).
std::vector<std::filesystem::path> module_candidates(const char* name) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return out;
    out.push_back(exe.parent_path() / name);
    out.push_back(exe.parent_path().parent_path() / TINKERHOLT_MODULE_SUBDIR / name);
    return out;
}

}  // namespace

Result<void*> load_module_symbol(const char* name, const char* symbol) {
    std::string errors;
    for (const auto& path : module_candidates(name)) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        // The module is never unloaded: it runs until the process ends.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            errors += std::string("\n  ") + ::dlerror();
            continue;
        }
        if (void* entry = ::dlsym(handle, symbol)) return entry;
        errors += "\n  " + path.string() + ": no entry point " + symbol;
    }
    if (errors.empty()) {
        return fail(std::string(name) + ": not found beside the program or in ../" +
                    TINKERHOLT_MODULE_SUBDIR);
    }
    return fail(std::string(name) + ":" + errors);
}

}  // namespace tinkerholt

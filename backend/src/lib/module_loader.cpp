// The executable keeps to the core; what needs large libraries (the GTK
// shell, the web server) lives in modules loaded only by the command that
// uses them, so `status`, `--version` and the Claude Code hook start fast.
#include "lib/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace tinkerholt {

namespace {

std::vector<std::filesystem::path> module_candidates(const char* name) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back(exe.parent_path() / name);
    out.push_back(std::filesystem::path(TINKERHOLT_MODULE_DIR) / name);
    return out;
}

}  // namespace

namespace {

// The symbol, or nothing with what went wrong appended to `errors`.
void* find_symbol(const char* name, const char* symbol, std::string& errors) {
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
    return nullptr;
}

}  // namespace

void* load_module_symbol(const char* name, const char* symbol, const char* what) {
    std::string errors;
    if (void* entry = find_symbol(name, symbol, errors)) return entry;
    std::cerr << "tinkerholt: cannot load " << what << " (" << name << ")"
              << (errors.empty() ? std::string(" : not found beside the program or in ") +
                                       TINKERHOLT_MODULE_DIR
                                 : errors)
              << "\n";
    return nullptr;
}

void* find_module_symbol(const char* name, const char* symbol) {
    std::string errors;
    return find_symbol(name, symbol, errors);
}

}  // namespace tinkerholt

// The executable's side of the desktop app: loads the module that holds the
// GTK shell (beside the executable in a build tree, or in the library folder
// when installed) and runs it.
#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "shell/desktop.h"

namespace tinkerholt {

namespace {

constexpr const char* kModuleName = "tinkerholt-desktop.so";

std::vector<std::filesystem::path> module_candidates() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back(exe.parent_path() / kModuleName);
    out.push_back(std::filesystem::path(TINKERHOLT_MODULE_DIR) / kModuleName);
    return out;
}

}  // namespace

int run_desktop(int argc, char** argv) {
    std::string errors;
    for (const auto& path : module_candidates()) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        // The module is never unloaded: it runs until the process ends.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            errors += std::string("\n  ") + ::dlerror();
            continue;
        }
        using Entry = int (*)(int, char**);
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tinkerholt_desktop_main"));
        if (!entry) {
            errors += "\n  " + path.string() + ": no desktop entry point";
            continue;
        }
        return entry(argc, argv);
    }
    std::cerr << "tinkerholt: cannot load the desktop app (" << kModuleName << ")"
              << (errors.empty() ? std::string(" : not found beside the program or in ") +
                                       TINKERHOLT_MODULE_DIR
                                 : errors)
              << "\n";
    return 1;
}

}  // namespace tinkerholt

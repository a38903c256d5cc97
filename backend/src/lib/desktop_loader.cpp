// The executable's side of the desktop app: loads the module that holds the
// GTK shell and runs it, or asks it how it would draw.
#include "lib/module_loader.h"
#include "shell/desktop.h"

namespace tinkerholt {

int run_desktop(int argc, char** argv) {
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(
        load_module_symbol("tinkerholt-desktop.so", "tinkerholt_desktop_main", "the desktop app"));
    return entry ? entry(argc, argv) : 1;
}

std::string describe_gl_layers() {
    using Entry = const char* (*)();
    auto entry = reinterpret_cast<Entry>(
        find_module_symbol("tinkerholt-desktop.so", "tinkerholt_desktop_gl_layers"));
    const char* line = entry ? entry() : nullptr;
    return line ? line : "";
}

}  // namespace tinkerholt

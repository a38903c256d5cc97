// The executable's side of the desktop app: loads the module that holds the
// GTK shell and runs it, or asks it how it would draw.
#include <iostream>

#include "app/module_loader.h"
#include "app/modules.h"

namespace tinkerholt {

int run_desktop(int argc, char** argv) {
    auto entry = load_module_symbol("tinkerholt-desktop.so", kDesktopEntry);
    if (!entry) {
        std::cerr << "tinkerholt: cannot load the desktop app (" << entry.error() << ")\n";
        return 1;
    }
    return reinterpret_cast<DesktopEntry>(*entry)(argc, argv);
}

std::string describe_gl_layers() {
    auto entry = load_module_symbol("tinkerholt-desktop.so", kDesktopGlLayersEntry);
    if (!entry) return "";
    const char* line = reinterpret_cast<DesktopGlLayersEntry>(*entry)();
    return line ? line : "";
}

}  // namespace tinkerholt

// The executable's side of the desktop app: loads the module that holds the
// GTK shell and runs it.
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

}  // namespace tinkerholt

// The executable's side of browser mode: loads the module that holds the web
// server (libsoup and GLib stay out of every other command) and runs it.
#include <iostream>

#include "app/module_loader.h"
#include "app/modules.h"

namespace tinkerholt {

int run_serve(const ServeOptions& options) {
    auto entry = load_module_symbol("tinkerholt-serve.so", kServeEntry);
    if (!entry) {
        std::cerr << "tinkerholt: cannot load browser mode (" << entry.error() << ")\n";
        return 1;
    }
    return reinterpret_cast<ServeEntry>(*entry)(&options);
}

}  // namespace tinkerholt

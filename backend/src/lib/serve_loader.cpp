// The executable's side of browser mode: loads the module that holds the web
// server (libsoup and GLib stay out of every other command) and runs it.
#include "lib/module_loader.h"
#include "shell/web/serve.h"

namespace tinkerholt {

int run_serve(const std::string& listen, bool open) {
    using Entry = int (*)(const char*, int);
    auto entry = reinterpret_cast<Entry>(
        load_module_symbol("tinkerholt-serve.so", "tinkerholt_serve_main", "browser mode"));
    return entry ? entry(listen.c_str(), open ? 1 : 0) : 1;
}

}  // namespace tinkerholt

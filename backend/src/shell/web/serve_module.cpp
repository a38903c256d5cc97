// The browser-mode module's one exported symbol, looked up by the executable
// for `tinkerholt serve`.
#include "app/modules.h"
#include "shell/web/serve.h"

extern "C" __attribute__((visibility("default"))) int tinkerholt_serve_main(
    const tinkerholt::ServeOptions* options) {
    return tinkerholt::web::run_browser_mode(*options);
}

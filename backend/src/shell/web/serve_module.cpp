// The browser-mode module's one exported symbol, looked up by the executable
// for `tinkerholt serve`.
#include "shell/web/serve.h"

extern "C" __attribute__((visibility("default"))) int tinkerholt_serve_main(const char* listen,
                                                                            int open) {
    return tinkerholt::run_serve(listen, open != 0);
}

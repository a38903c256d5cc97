// The desktop module's one exported symbol, looked up by the executable
// when it starts the desktop app.
#include "shell/desktop.h"

extern "C" __attribute__((visibility("default"))) int tinkerholt_desktop_main(int argc,
                                                                              char** argv) {
    return tinkerholt::run_desktop(argc, argv);
}

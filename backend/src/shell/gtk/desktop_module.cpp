// The desktop module's one exported symbol, looked up by the executable
// when it starts the desktop app.
#include "app/modules.h"
#include "shell/gtk/desktop_gtk.h"

extern "C" __attribute__((visibility("default"))) int tinkerholt_desktop_main(int argc,
                                                                              char** argv) {
    return tinkerholt::gtk::run_window_app(argc, argv);
}

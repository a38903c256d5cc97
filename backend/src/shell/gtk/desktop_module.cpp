// The desktop module's exported symbols, looked up by the executable when
// it starts the desktop app or describes it.
#include "app/modules.h"
#include "shell/gtk/desktop_gtk.h"
#include "shell/gtk/gl_probe.h"

extern "C" __attribute__((visibility("default"))) int tinkerholt_desktop_main(int argc,
                                                                              char** argv) {
    return tinkerholt::gtk::run_window_app(argc, argv);
}

// The GL layers line of `--version`; the text lives as long as the process.
extern "C" __attribute__((visibility("default"))) const char* tinkerholt_desktop_gl_layers() {
    static const std::string line =
        tinkerholt::describe(tinkerholt::gtk::gl_layers_for_this_machine());
    return line.c_str();
}

// The desktop module's exported symbols, looked up by the executable when
// it starts the desktop app or describes it.
#include "shell/desktop.h"
#include "shell/gtk/gl_probe.h"

extern "C" __attribute__((visibility("default"))) int tinkerholt_desktop_main(int argc,
                                                                              char** argv) {
    return tinkerholt::run_desktop(argc, argv);
}

// The GL layers line of `--version`; the text lives as long as the process.
extern "C" __attribute__((visibility("default"))) const char* tinkerholt_desktop_gl_layers() {
    static const std::string line =
        tinkerholt::describe(tinkerholt::gtk::gl_layers_for_this_machine());
    return line.c_str();
}

// The executable's side of the desktop app in a build without one.
#include <iostream>

#include "app/modules.h"

namespace tinkerholt {

int run_desktop(int, char**) {
    std::cerr << "tinkerholt: this build has no desktop window; use `tinkerholt serve` to see "
                 "the village in a browser, or `tinkerholt status`\n";
    return 1;
}

std::string describe_gl_layers() { return ""; }

}  // namespace tinkerholt

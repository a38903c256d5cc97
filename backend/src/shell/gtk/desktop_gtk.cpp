// Placeholder until the GTK shell lands.
#include <iostream>

#include "shell/desktop.h"

namespace tinkerholt {

int run_desktop(int, char**) {
    std::cerr << "tinkerholt: the desktop app is not built yet; try 'tinkerholt status'\n";
    return 1;
}

}  // namespace tinkerholt

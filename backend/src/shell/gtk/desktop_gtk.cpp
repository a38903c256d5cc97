#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "lib/commands.h"
#include "lib/startup.h"
#include "shell/desktop.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/lang.h"

namespace tinkerholt {

namespace {

gtk::GtkShellOptions options_from_environment() {
    gtk::GtkShellOptions options;
    // The desktop tests drive the app through standard input and may lay a
    // fixture page over the embedded one; neither is possible otherwise.
    const char* hook = std::getenv("TINKERHOLT_TEST_HOOK");
    options.test_hook = hook && std::string_view(hook) == "1";
    if (options.test_hook) {
        if (const char* dir = std::getenv("TINKERHOLT_PAGE_DIR"); dir && *dir) {
            options.page_overlay = dir;
        }
    }
    // A build tree keeps the icon theme next to the executable; an installed
    // copy finds its icon in the system's hicolor theme.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto icons = exe.parent_path() / "icons";
        if (std::filesystem::is_directory(icons / "hicolor", ec)) options.icon_theme_dir = icons;
    }
    return options;
}

}  // namespace

int run_desktop(int argc, char** argv) {
    auto store = std::make_shared<Store>();

    gtk::GtkShell shell(options_from_environment());
    if (!shell.init(&argc, &argv)) return 1;

    Bridge bridge;
    register_commands(bridge, shell, store);
    shell.set_bridge(&bridge);

    // Declared after the shell, so the workers stop before it goes away.
    BackgroundWorkers workers;
    try {
        return shell.run([&] {
            shell.create_tray(tr("Tinkerholt を開く", "Open Tinkerholt"), tr("終了", "Quit"));
            start_tracking(shell, store, workers);
        });
    } catch (const std::exception& e) {
        std::cerr << "tinkerholt: start-up failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace tinkerholt

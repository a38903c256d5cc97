#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>

#include "lib/commands.h"
#include "lib/startup.h"
#include "shell/desktop.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/lang.h"
#include "sys/http.h"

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

// Quit must end the process within a second whatever is still running: a
// backstop for anything that would still hold it up after the main loop.
void exit_soon(int status) {
    std::thread([status] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        std::fflush(nullptr);
        std::_Exit(status);
    }).detach();
}

int run_app(gtk::GtkShell& shell, const StoreHandle& store, std::shared_ptr<CommandGate>& gate) {
    const FleetInputs inputs = machine_fleet_inputs();
    Bridge bridge;
    gate = register_commands(bridge, shell, store, inputs);
    shell.set_bridge(&bridge);
    // A notification's "Show" focuses its agent as a click on it would.
    // The answer is for a page toast; here there is no page to show it.
    shell.set_focus_handler([&bridge](const NotifyTarget& target) {
        nlohmann::json args{{"sessionId", target.session_id}, {"cwd", target.cwd}};
        bridge.dispatch("focus_session", args, [](const CommandResult&) {});
    });

    // Declared after the shell, so the workers stop before it goes away.
    BackgroundWorkers workers;
    int status = 1;
    try {
        status = shell.run([&] {
            shell.create_tray(tr("Tinkerholt を開く", "Open Tinkerholt"), tr("終了", "Quit"));
            start_tracking(shell, store, inputs, workers);
        });
    } catch (const std::exception& e) {
        std::cerr << "tinkerholt: start-up failed: " << e.what() << "\n";
    }
    // From here on nothing waits on a server or a tool: command workers lose
    // their way into the shell, transfers end, and the usage worker with them.
    gate->close();
    sys::abort_transfers();
    exit_soon(status);
    shell.set_bridge(nullptr);
    shell.set_focus_handler(nullptr);
    return status;
}

}  // namespace

int run_desktop(int argc, char** argv) {
    auto store = std::make_shared<Store>();
    std::shared_ptr<CommandGate> gate;
    int status = 1;
    {
        gtk::GtkShell shell(options_from_environment());
        if (!shell.init(&argc, &argv)) return 1;
        if (shell.handed_over()) return 0;
        status = run_app(shell, store, gate);
    }
    // A focus tool may still be running on a worker; it is not waited for,
    // and the process must not tear down what it uses under it.
    if (gate && gate->in_flight() > 0) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace tinkerholt

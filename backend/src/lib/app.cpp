#include "lib/app.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "lib/status.h"
#include "shell/desktop.h"

namespace tinkerholt {

int run(int argc, char** argv) {
    CLI::App app{"Tinkerholt — running Claude Code agents as a pixel-art village", "tinkerholt"};
    app.set_version_flag("--version", std::string(TINKERHOLT_VERSION));
    app.footer("Without a command, starts the desktop app.");

    bool json = false;
    auto* status = app.add_subcommand(
        "status", "Print every tracked session with its state, in fleet order, and exit");
    status->add_flag("--json", json, "Print the JSON array the page receives");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (*status) return print_status(json ? StatusFormat::Json : StatusFormat::Text, std::cout);
    return run_desktop(argc, argv);
}

}  // namespace tinkerholt

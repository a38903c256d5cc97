#include "lib/app.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "lib/status.h"
#include "shell/desktop.h"
#include "shell/web/serve.h"

namespace tinkerholt {

int run(int argc, char** argv) {
    CLI::App app{"Tinkerholt — running Claude Code agents as a pixel-art village", "tinkerholt"};
    app.set_version_flag("--version", std::string(TINKERHOLT_VERSION));
    app.footer("Without a command, starts the desktop app.");

    bool json = false;
    auto* status = app.add_subcommand(
        "status", "Print every tracked session with its state, in fleet order, and exit");
    status->add_flag("--json", json, "Print the JSON array the page receives");

    std::string listen = "127.0.0.1:7391";
    bool open = false;
    auto* serve = app.add_subcommand("serve", "Serve the village to a web browser until stopped");
    serve->add_option("--listen", listen, "Address to listen on, HOST:PORT (port 0: any free)")
        ->capture_default_str();
    serve->add_flag("--open", open, "Also open the address in this machine's browser");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and --version also arrive here as parse errors; app.exit prints what fits and
        // returns the exit status.
        return app.exit(e);
    }

    if (*status) return print_status(json ? StatusFormat::Json : StatusFormat::Text, std::cout);
    if (*serve) return run_serve(listen, open);
    // The desktop app gets the unchanged argc and argv.
    return run_desktop(argc, argv);
}

}  // namespace tinkerholt

#include "app/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "app/feed.h"
#include "app/modules.h"
#include "app/status.h"
#include "hooks/event_log.h"
#include "hooks/hook_command.h"
#include "hooks/settings.h"
#include "remote/hosts_file.h"
#include "sys/clock.h"
#include "sys/memory.h"

namespace tinkerholt {

namespace {

// The command line Claude Code runs: this very program, by absolute path.
std::string own_hook_command() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return hooks::hook_command_for(ec ? std::filesystem::path("/usr/bin/tinkerholt") : exe);
}

int run_hooks_command(const std::string& action) {
    auto settings = hooks::settings_path();
    if (!settings) {
        std::cerr << "tinkerholt: HOME is not set; cannot find Claude Code's settings.\n";
        return 1;
    }
    if (action == "install") {
        return hooks::hooks_install(*settings, own_hook_command(), std::cout, std::cerr);
    }
    if (action == "uninstall") return hooks::hooks_uninstall(*settings, std::cout, std::cerr);
    return hooks::hooks_status(*settings, own_hook_command(), hooks::state_dir(), sys::now_ms(),
                               std::cout);
}

int run_hosts_command(const std::string& action, const std::string& dest,
                      const std::string& program) {
    auto file = remote::hosts_file_path();
    if (!file) {
        std::cerr << "tinkerholt: HOME is not set; cannot find the hosts file.\n";
        return 1;
    }
    if (action == "list") return remote::hosts_list(*file, std::cout, std::cerr);
    if (dest.empty()) {
        std::cerr << "tinkerholt: hosts " << action << " needs a destination\n";
        return 2;
    }
    if (action == "add") return remote::hosts_add(*file, dest, program, std::cout, std::cerr);
    return remote::hosts_remove(*file, dest, std::cout, std::cerr);
}

}  // namespace

int run(int argc, char** argv) {
    // What Claude Code runs on every event: decided before anything else is
    // set up, and silent whatever follows.
    if (argc >= 2 && std::string_view(argv[1]) == "hook") return hooks::run_hook(STDIN_FILENO);

    CLI::App app{"Tinkerholt — running Claude Code agents as a pixel-art village", "tinkerholt"};
    // The version, and how the desktop window would draw on this machine.
    app.set_version_flag("--version", [] {
        std::string text = TINKERHOLT_VERSION;
        if (std::string gl = describe_gl_layers(); !gl.empty()) text += "\n" + gl;
        return text;
    });
    app.footer("Without a command, starts the desktop app.");

    bool json = false;
    auto* status = app.add_subcommand(
        "status", "Print every tracked session with its state, in fleet order, and exit");
    status->add_flag("--json", json, "Print the JSON array the page receives");

    ServeOptions serve_options;
    auto* serve = app.add_subcommand("serve", "Serve the village to a web browser until stopped");
    serve
        ->add_option("--listen", serve_options.listen,
                     "Address to listen on, HOST:PORT (port 0: any free)")
        ->capture_default_str();
    serve->add_flag("--open", serve_options.open,
                    "Also open the address in this machine's browser");

    std::string hooks_action;
    auto* hooks_cmd = app.add_subcommand(
        "hooks", "Install, remove or check the Claude Code hooks that report prompts at once");
    hooks_cmd->add_option("action", hooks_action, "install, uninstall or status")
        ->required()
        ->check(CLI::IsMember({"install", "uninstall", "status"}));
    app.add_subcommand("hook", "Run by Claude Code on each event (reads it from standard input)");

    auto* feed = app.add_subcommand(
        "feed", "Write this machine's fleet as JSON lines for another machine (run through ssh)");
    std::string hosts_action, hosts_dest, hosts_program = remote::kDefaultProgram;
    auto* hosts = app.add_subcommand(
        "hosts", "Add, remove or list the SSH hosts whose agents join the village");
    hosts->add_option("action", hosts_action, "add, remove or list")
        ->required()
        ->check(CLI::IsMember({"add", "remove", "list"}));
    hosts->add_option("destination", hosts_dest,
                      "An SSH destination: an alias of your SSH configuration, user@host or "
                      "ssh://user@host:port");
    hosts->add_option("program", hosts_program,
                      "The program's path on that host (add; default tinkerholt)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (*hooks_cmd) return run_hooks_command(hooks_action);
    if (*hosts) return run_hosts_command(hosts_action, hosts_dest, hosts_program);
    if (*feed) return run_feed({});
    if (*status) return print_status(json ? StatusFormat::Json : StatusFormat::Text, std::cout);
    // From here on the program runs until stopped, publishing every second.
    sys::keep_freed_memory();
    if (*serve) return run_serve(serve_options);
    return run_desktop(argc, argv);
}

}  // namespace tinkerholt

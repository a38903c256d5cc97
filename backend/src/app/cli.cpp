#include "app/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "app/feed.h"
#include "app/modules.h"
#include "app/status.h"
#include "hooks/answer_wire.h"
#include "hooks/event_log.h"
#include "hooks/hook_command.h"
#include "hooks/settings.h"
#include "hooks/statusline.h"
#include "remote/hosts_file.h"
#include "sys/clock.h"
#include "sys/memory.h"

namespace tinkerholt {

namespace {

// This very program, by absolute path.
std::filesystem::path own_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/usr/bin/tinkerholt") : exe;
}

// The command line Claude Code runs.
std::string own_hook_command() { return hooks::hook_command_for(own_program()); }

// `statusline [-- CMD ARGS…]`: what Claude Code runs for its status line.
int run_statusline_command(int argc, char** argv) {
    std::vector<std::string> wrapped;
    if (argc > 2) {
        if (std::string_view(argv[2]) != "--" || argc == 3) {
            std::cerr << "usage: tinkerholt statusline [-- COMMAND [ARGS...]]\n";
            return 2;
        }
        wrapped.assign(argv + 3, argv + argc);
    }
    return hooks::run_statusline(STDIN_FILENO, STDOUT_FILENO, wrapped, hooks::state_dir());
}

int run_hooks_command(const std::string& action, std::optional<int> answer_seconds,
                      bool statusline) {
    auto settings = hooks::settings_path();
    if (!settings) {
        std::cerr << "tinkerholt: HOME is not set; cannot find Claude Code's settings.\n";
        return 1;
    }
    if (answer_seconds && action != "install") {
        std::cerr << "tinkerholt: --answers goes with `hooks install`.\n";
        return 2;
    }
    if (action == "install") {
        return hooks::hooks_install(
            *settings, own_hook_command(), std::cout, std::cerr, answer_seconds,
            statusline ? hooks::statusline_command_for(own_program()) : std::string());
    }
    if (action == "uninstall") return hooks::hooks_uninstall(*settings, std::cout, std::cerr);
    const int status = hooks::hooks_status(*settings, own_hook_command(), hooks::state_dir(),
                                           sys::now_ms(), std::cout);
    hooks::answering_status(*settings, own_hook_command(), hooks::answers_dir(), hooks::state_dir(),
                            sys::now_ms(), std::cout);
    return status;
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
    if (argc >= 2 && std::string_view(argv[1]) == "hook") {
        return hooks::run_hook(STDIN_FILENO, hooks::hook_options(argc - 2, argv + 2));
    }
    // So is the status line, at every refresh.
    if (argc >= 2 && std::string_view(argv[1]) == "statusline")
        return run_statusline_command(argc, argv);

    CLI::App app{"Tinkerholt — running Claude Code agents as a pixel-art village", "tinkerholt"};
    // The version, and how the desktop window would draw on this machine.
    app.set_version_flag("--version", [] {
        std::string text = TINKERHOLT_VERSION;
        if (std::string gl = describe_gl_layers(); !gl.empty()) text += "\n" + gl;
        return text;
    });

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
    serve->add_flag("--new-token", serve_options.new_token,
                    "Replace the token kept between starts (open tabs must use the new address)");
    serve->add_flag("--answers", serve_options.answers,
                    "Let the page answer Claude Code's permission prompts (Allow, Deny)");

    std::string hooks_action;
    auto* hooks_cmd = app.add_subcommand(
        "hooks", "Install, remove or check the Claude Code hooks that report prompts at once");
    hooks_cmd->add_option("action", hooks_action, "install, uninstall or status")
        ->check(CLI::IsMember({"install", "uninstall", "status"}));
    int answer_seconds = 0;
    auto* answers =
        hooks_cmd
            ->add_flag("--answers{" + std::to_string(hooks::kDefaultAnswerSeconds) + "}",
                       answer_seconds,
                       "With install: let the village answer permission prompts; the prompt's "
                       "hook gets SECONDS (default " +
                           std::to_string(hooks::kDefaultAnswerSeconds) + ")")
            ->check(CLI::Range(5, 86400));
    bool hooks_statusline = false;
    hooks_cmd->add_flag("--statusline", hooks_statusline,
                        "With install: also show usage and context from Claude Code's status "
                        "line (a status line you have keeps showing)");
    app.add_subcommand("hook", "Run by Claude Code on each event (reads it from standard input)");
    app.add_subcommand("statusline",
                       "Run by Claude Code for its status line; `statusline -- CMD ARGS...` "
                       "shows the output of your own status-line command");

    auto* feed = app.add_subcommand(
        "feed", "Write this machine's fleet as JSON lines for another machine (run through ssh)");
    std::string hosts_action, hosts_dest, hosts_program = remote::kDefaultProgram;
    auto* hosts = app.add_subcommand(
        "hosts", "Add, remove or list the SSH hosts whose agents join the village");
    hosts->add_option("action", hosts_action, "add, remove or list")
        ->check(CLI::IsMember({"add", "remove", "list"}));
    hosts->add_option("destination", hosts_dest,
                      "An SSH destination: an alias of your SSH configuration, user@host or "
                      "ssh://user@host:port");
    hosts->add_option("program", hosts_program,
                      "The program's path on that host (add; default tinkerholt)");
    // Set after the subcommands, which would copy it into their own help.
    app.footer("Without a command, starts the desktop app.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (*hooks_cmd) {
        // An action is what the command is for: without one, how to give it.
        if (hooks_action.empty()) {
            std::cerr << hooks_cmd->help("tinkerholt");
            return 2;
        }
        return run_hooks_command(hooks_action,
                                 answers->count() ? std::optional(answer_seconds) : std::nullopt,
                                 hooks_statusline);
    }
    if (*hosts) {
        if (hosts_action.empty()) {
            std::cerr << hosts->help("tinkerholt");
            return 2;
        }
        return run_hosts_command(hosts_action, hosts_dest, hosts_program);
    }
    if (*feed) return run_feed({});
    if (*status) return print_status(json ? StatusFormat::Json : StatusFormat::Text, std::cout);
    // From here on the program runs until stopped, publishing every second.
    sys::keep_freed_memory();
    if (*serve) return run_serve(serve_options);
    return run_desktop(argc, argv);
}

}  // namespace tinkerholt

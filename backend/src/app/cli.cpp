#include "app/cli.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/modules.h"
#include "app/status.h"
#include "hooks/answer_wire.h"
#include "hooks/event_log.h"
#include "hooks/hook_command.h"
#include "hooks/settings.h"
#include "hooks/statusline.h"
#include "remote/connection.h"
#include "remote/hosts.h"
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
    if (action == "list") {
        const auto states = remote::hosts_state_path();
        return remote::hosts_list(*file,
                                  states ? remote::running_host_states(*states) : std::nullopt,
                                  std::cout, std::cerr);
    }
    if (dest.empty()) {
        std::cerr << "tinkerholt: hosts " << action << " needs a destination\n";
        return 2;
    }
    if (action != "add") return remote::hosts_remove(*file, dest, std::cout, std::cerr);
    if (int added = remote::hosts_add(*file, dest, program, std::cout, std::cerr); added != 0)
        return added;
    // Tried once here, so that a name that does not resolve or a host
    // without the program is known now, not found later in the window.
    constexpr std::chrono::seconds kCheck{10};
    std::cout << "Trying the connection (" << kCheck.count() << " s at most)…" << std::flush;
    const remote::HostCheck check = remote::check_host({dest, program, ""}, kCheck);
    if (check.connected) {
        std::cout << " connected: " << check.sessions
                  << (check.sessions == 1 ? " session" : " sessions") << " there.\n";
        return 0;
    }
    std::cout << " it failed: " << check.error.en
              << "\nThe host stays in the file; a running Tinkerholt keeps trying.\n";
    return 1;
}

}  // namespace

int run(int argc, char** argv) {
    const CommandLine line = parse_command_line(
        argc, argv,
        [] {
            // The version, and how the desktop window would draw on this machine.
            std::string text = TINKERHOLT_VERSION;
            if (std::string gl = describe_gl_layers(); !gl.empty()) text += "\n" + gl;
            return text;
        },
        std::cout, std::cerr);
    switch (line.kind) {
        case CommandKind::Done:
            return line.exit_code;
        // What Claude Code runs on every event: silent whatever follows.
        case CommandKind::Hook:
            return hooks::run_hook(STDIN_FILENO, hooks::hook_options(argc - 2, argv + 2));
        case CommandKind::Statusline:
            return run_statusline_command(argc, argv);
        case CommandKind::Hooks:
            return run_hooks_command(line.action, line.answer_seconds, line.statusline);
        case CommandKind::Hosts:
            return run_hosts_command(line.action, line.destination, line.program);
        case CommandKind::Feed:
            return run_feed_command();
        case CommandKind::Status:
            return print_status(line.json ? StatusFormat::Json : StatusFormat::Text, std::cout);
        case CommandKind::Serve:
        case CommandKind::Desktop:
            break;
    }
    // From here on the program runs until stopped, publishing every second.
    sys::keep_freed_memory();
    if (line.kind == CommandKind::Serve) return run_serve(line.serve);
    return run_desktop(argc, argv);
}

}  // namespace tinkerholt

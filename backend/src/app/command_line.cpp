#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <ostream>
#include <string_view>

#include "hooks/answer_wire.h"
#include "remote/hosts_file.h"

namespace tinkerholt {

CommandLine parse_command_line(int argc, char** argv,
                               const std::function<std::string()>& version_text, std::ostream& out,
                               std::ostream& err) {
    CommandLine line;
    // What Claude Code runs on every event and at every status-line refresh:
    // decided before anything else, with their arguments left to them.
    if (argc >= 2 && std::string_view(argv[1]) == "hook") {
        line.kind = CommandKind::Hook;
        return line;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "statusline") {
        line.kind = CommandKind::Statusline;
        return line;
    }

    CLI::App app{"Tinkerholt — running Claude Code agents as a pixel-art village", "tinkerholt"};
    // At most one command: once one is given, a word after it is that
    // command's argument, never a second command (`hooks status` is the
    // hooks command's action, not `status`).
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", [&] { return version_text(); });

    auto* status = app.add_subcommand(
        "status", "Print every tracked session with its state, in fleet order, and exit");
    status->add_flag("--json", line.json, "Print the JSON array the page receives");

    auto* serve = app.add_subcommand("serve", "Serve the village to a web browser until stopped");
    serve
        ->add_option("--listen", line.serve.listen,
                     "Address to listen on, HOST:PORT (port 0: any free)")
        ->capture_default_str();
    serve->add_flag("--open", line.serve.open, "Also open the address in this machine's browser");
    serve->add_flag("--new-token", line.serve.new_token,
                    "Replace the token kept between starts (open tabs must use the new address)");
    serve->add_flag("--answers", line.serve.answers,
                    "Let the page answer Claude Code's permission prompts (Allow, Deny)");

    auto* hooks_cmd = app.add_subcommand(
        "hooks", "Install, remove or check the Claude Code hooks that report prompts at once");
    hooks_cmd->add_option("action", line.action, "install, uninstall or status")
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
    hooks_cmd->add_flag("--statusline", line.statusline,
                        "With install: also show usage and context from Claude Code's status "
                        "line (a status line you have keeps showing)");
    app.add_subcommand("hook", "Run by Claude Code on each event (reads it from standard input)");
    app.add_subcommand("statusline",
                       "Run by Claude Code for its status line; `statusline -- CMD ARGS...` "
                       "shows the output of your own status-line command");

    auto* feed = app.add_subcommand(
        "feed", "Write this machine's fleet as JSON lines for another machine (run through ssh)");
    line.program = remote::kDefaultProgram;
    auto* hosts = app.add_subcommand(
        "hosts", "Add, remove or list the SSH hosts whose agents join the village");
    hosts->add_option("action", line.action, "add, remove or list")
        ->check(CLI::IsMember({"add", "remove", "list"}));
    hosts->add_option("destination", line.destination,
                      "An SSH destination: an alias of your SSH configuration, user@host or "
                      "ssh://user@host:port");
    hosts->add_option("program", line.program,
                      "The program's path on that host (add; default tinkerholt)");
    // Set after the subcommands, which would copy it into their own help.
    app.footer("Without a command, starts the desktop app.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        line.kind = CommandKind::Done;
        line.exit_code = app.exit(e, out, err);
        return line;
    }

    // An action is what hooks and hosts are for: without one, how to give it.
    auto needs_action = [&](CLI::App* command) {
        if (!line.action.empty()) return false;
        err << command->help("tinkerholt");
        line.kind = CommandKind::Done;
        line.exit_code = 2;
        return true;
    };
    if (*hooks_cmd) {
        if (needs_action(hooks_cmd)) return line;
        line.kind = CommandKind::Hooks;
        if (answers->count()) line.answer_seconds = answer_seconds;
    } else if (*hosts) {
        if (needs_action(hosts)) return line;
        line.kind = CommandKind::Hosts;
    } else if (*feed) {
        line.kind = CommandKind::Feed;
    } else if (*status) {
        line.kind = CommandKind::Status;
    } else if (*serve) {
        line.kind = CommandKind::Serve;
    }
    return line;
}

}  // namespace tinkerholt

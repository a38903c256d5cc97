#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/modules.h"

namespace tinkerholt {

// What the command line asks for.
enum class CommandKind {
    Desktop,     // no command: the desktop app
    Status,      // status [--json]
    Serve,       // serve [options]
    Feed,        // feed
    Hooks,       // hooks install|uninstall|status [--answers[=S]] [--statusline]
    Hosts,       // hosts add|remove|list [destination] [program]
    Hook,        // hook …: what Claude Code runs on each event
    Statusline,  // statusline [-- CMD ARGS…]
    Done,        // help, version or a usage error was printed: exit with `exit_code`
};

struct CommandLine {
    CommandKind kind = CommandKind::Desktop;
    int exit_code = 0;  // for Done
    bool json = false;  // status --json
    ServeOptions serve;
    std::string action;                 // hooks or hosts action
    std::optional<int> answer_seconds;  // hooks install --answers[=S]
    bool statusline = false;            // hooks install --statusline
    std::string destination, program;   // hosts add|remove
};

// Parses argv as the program's command line. Help, the version (its text
// from `version_text`) and usage errors are printed to `out` or `err` and
// come back as Done with the status to exit with. `hook` and `statusline`
// are recognised before anything else and their own arguments are left to
// them.
CommandLine parse_command_line(int argc, char** argv,
                               const std::function<std::string()>& version_text, std::ostream& out,
                               std::ostream& err);

}  // namespace tinkerholt

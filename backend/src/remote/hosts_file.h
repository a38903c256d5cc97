#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

namespace tinkerholt::remote {

// What runs on a host when its line names no program.
inline constexpr const char* kDefaultProgram = "tinkerholt";

// One line of the hosts file: an SSH destination exactly as `ssh` takes it
// (an alias of the user's SSH configuration, user@host, ssh://user@host:port)
// and the program to run there.
struct HostEntry {
    std::string dest;
    std::string program = kDefaultProgram;
    // Why the line cannot be used, in words; "" when it can. Such a line is
    // shown with this as its error and never connected to.
    std::string problem;

    bool operator==(const HostEntry&) const = default;
};

// $XDG_CONFIG_HOME/tinkerholt/hosts, by default ~/.config/tinkerholt/hosts;
// nothing without a home folder.
std::optional<std::filesystem::path> hosts_file_path();

// A destination goes to ssh as one argument after "--", so it can never be
// read as an option; it is still refused when it starts with "-" or holds
// anything but letters, digits and . _ - @ : / [ ] (which every form above
// needs), so it cannot reach a shell through the user's ProxyCommand either.
Result<void> check_destination(std::string_view dest);

// ssh hands the remote command to the remote user's shell as one line, so a
// program path is refused (rather than quoted, which differs from shell to
// shell and would stop "~/" from working) when it starts with "-" or holds
// anything but letters, digits and . _ - / + , : @ %, with "~" allowed at
// its start.
Result<void> check_program(std::string_view program);

// The entries of a hosts file's text, in order. "#" starts a comment; blank
// lines are skipped; a destination named again is left out.
std::vector<HostEntry> parse_hosts(std::string_view text);

// The entries of the file; none when it does not exist. The reason when it
// exists but cannot be read.
Result<std::vector<HostEntry>> read_hosts(const std::filesystem::path& file);

// `tinkerholt hosts add|remove|list`: change or print the file, say what was
// done on `out` or why not on `err`, and return the exit status. Adding a
// destination that is there already sets its program; the rest of the file
// (comments included) stays as it was.
int hosts_add(const std::filesystem::path& file, const std::string& dest,
              const std::string& program, std::ostream& out, std::ostream& err);
int hosts_remove(const std::filesystem::path& file, const std::string& dest, std::ostream& out,
                 std::ostream& err);
// Each host's connection in words ("connected, 12 sessions"), by
// destination, as the app or serve running here has it.
using HostStates = std::map<std::string, std::string>;
// `list` shows each line's state from `states`; without them, it says that
// nothing runs that would connect.
int hosts_list(const std::filesystem::path& file, const std::optional<HostStates>& states,
               std::ostream& out, std::ostream& err);

// Where a running app or serve keeps its hosts' states for `hosts list`:
// $XDG_STATE_HOME/tinkerholt/hosts-state, by default
// ~/.local/state/tinkerholt/hosts-state; nothing without a home folder.
std::optional<std::filesystem::path> hosts_state_path();

}  // namespace tinkerholt::remote

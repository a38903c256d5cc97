#pragma once

#include <string_view>
#include <vector>

#include "sys/process_table.h"

namespace tinkerholt::sys {

// `ps -o pid=,command=` output: per line the process id, white space, the
// command line. A line whose id does not parse is kept with no pid.
std::vector<ProcessEntry> parse_ps(std::string_view out);

// `lsof -Fpn` field lines: "p<pid>" starts a process, "n<path>" names its
// working folder. A "p" line that does not parse voids the "n" lines after
// it until the next good "p" line.
std::vector<ProcessCwd> parse_lsof(std::string_view out);

}  // namespace tinkerholt::sys

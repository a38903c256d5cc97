#include "sys/process_table.h"

namespace tinkerholt::sys {

// /proc gives the same records as ps and lsof without starting a process.
std::unique_ptr<ProcessLister> make_default_process_lister() { return make_proc_process_lister(); }

}  // namespace tinkerholt::sys

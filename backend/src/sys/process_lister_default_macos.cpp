#include "sys/process_table.h"

namespace tinkerholt::sys {

std::unique_ptr<ProcessLister> make_default_process_lister() { return make_tool_process_lister(); }

}  // namespace tinkerholt::sys

#include "sys/process_table.h"

namespace tinkerholt::sys {

std::unique_ptr<ProcessInspector> make_default_process_inspector() {
    return make_tool_process_inspector();
}

}  // namespace tinkerholt::sys

#include "sys/process_table.h"

namespace tinkerholt::sys {

// /proc gives the exact launch environment without starting a child.
std::unique_ptr<ProcessInspector> make_default_process_inspector() {
    return make_proc_process_inspector();
}

}  // namespace tinkerholt::sys

#pragma once

namespace tinkerholt::sys {

// For the long-running modes, which rebuild the fleet every second: with
// thousands of sessions that is megabytes allocated and freed each time.
// Left to itself the allocator hands large blocks back to the kernel and
// takes them again, one page fault per page, which then costs more than the
// work itself. After this call freed memory is kept for reuse instead (up to
// a few tens of MiB). Call once, early, before other threads start.
void keep_freed_memory();

}  // namespace tinkerholt::sys

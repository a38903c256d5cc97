/*
 * Runs `open -b` on the bundle id, waiting at most five seconds.
 */
#include "focus/raise.h"

#include "sys/process.h"

namespace tinkerholt {

void open_bundle(const std::string& bundle_id) {
    sys::run_process({"open", {"-b", bundle_id}, {}, {}, std::chrono::milliseconds(5000)});
}

}  // namespace tinkerholt

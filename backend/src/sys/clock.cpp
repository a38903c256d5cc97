#include "sys/clock.h"

#include <condition_variable>
#include <mutex>

namespace tinkerholt::sys {

uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds wait) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace tinkerholt::sys

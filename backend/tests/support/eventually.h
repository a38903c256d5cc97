#pragma once

#include <chrono>
#include <thread>

namespace tinkerholt::test {

// Whether `ready` comes true within `limit`, looking every few milliseconds.
template <typename Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tinkerholt::test

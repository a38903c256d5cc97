#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "usage/usage.h"

namespace tinkerholt {

// What the usage worker works with; each piece can be replaced in tests.
struct UsageWorkerHooks {
    std::function<std::optional<Usage>()> read_cache;
    std::function<Usage()> fetch;
    std::function<uint64_t()> now_ms;
    UsageEmitFn emit;
    // Waits one cycle; returns false when the worker should stop.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
};

// The usage worker: every cycle it publishes the cache file when there is
// one, and otherwise asks the service, but at most once per spacing.
class UsageWorker {
public:
    static constexpr std::chrono::milliseconds kCycle{15'000};
    static constexpr uint64_t kServiceSpacingMs = 300'000;

    explicit UsageWorker(UsageWorkerHooks hooks);

    // One cycle, without the wait.
    void cycle();

    // Cycles until a stop is requested, starting at once.
    void run(std::stop_token stop);

private:
    void publish(const Usage& usage);

    UsageWorkerHooks m_hooks;
    // The time of the last request to the service; none before the first.
    std::optional<uint64_t> m_last_request_ms;
};

// The hooks of the running app: the configured cache file and service, the
// wall clock, a real wait that a stop request cuts short.
UsageWorkerHooks default_usage_worker_hooks(UsageEmitFn emit);

// Starts the worker on its own thread. Destroying the thread object asks the
// worker to stop and waits for the cycle in progress (at most one request).
std::jthread start_usage_worker(UsageEmitFn emit);

}  // namespace tinkerholt

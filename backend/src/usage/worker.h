#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "usage/usage.h"

namespace tinkerholt {

// When the usage service may be asked: never twice within a minute, and
// never before the time a 429 answer asked us to wait (at most a day).
// Shared by the worker and the page's refresh. Safe between threads.
class ServiceGate {
public:
    static constexpr uint64_t kMinSpacingMs = 60'000;
    static constexpr uint64_t kMaxRetryAfterMs = 24 * 3600 * 1000;

    // True when a request may go out at `now_ms`; it then counts as made.
    bool try_begin(uint64_t now_ms);
    // The answer to the request begun last, received at `now_ms`.
    void finish(const Usage& result, uint64_t now_ms);
    // The last answer received, if any.
    std::optional<Usage> last() const;

private:
    mutable std::mutex m_mutex;
    std::optional<uint64_t> m_last_request_ms;
    uint64_t m_not_before_ms = 0;
    std::optional<Usage> m_last;
};

// The process's one gate.
ServiceGate& usage_service_gate();

// What the usage worker works with; each piece can be replaced in tests.
struct UsageWorkerHooks {
    std::function<std::optional<Usage>()> read_cache;
    std::function<Usage()> fetch;
    std::function<uint64_t()> now_ms;
    UsageEmitFn emit;
    // Waits one cycle; returns false when the worker should stop.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // The status line's fresh figures; empty: none.
    std::function<std::optional<Usage>()> read_status_line;
    // Shared with the page's refresh; none: one of the worker's own.
    std::shared_ptr<ServiceGate> gate;
};

// The usage worker: every cycle it publishes the status line's figures
// while they are fresh, else the cache file when there is one, and
// otherwise asks the service, but at most once per spacing and only when
// the gate lets it.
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

// The hooks of the running app: `sources`, the configured cache file and
// service behind the process's gate, the wall clock, a real wait that a
// stop request cuts short.
UsageWorkerHooks default_usage_worker_hooks(UsageEmitFn emit, UsageSources sources = {});

// Starts the worker on its own thread. Destroying the thread object asks the
// worker to stop and waits for the cycle in progress (at most one request).
std::jthread start_usage_worker(UsageEmitFn emit, UsageSources sources = {});

}  // namespace tinkerholt

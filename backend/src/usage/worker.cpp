#include "usage/worker.h"

#include "sys/clock.h"
#include "usage/fetch.h"

namespace tinkerholt {

UsageWorker::UsageWorker(UsageWorkerHooks hooks) : m_hooks(std::move(hooks)) {}

void UsageWorker::publish(const Usage& usage) {
    // A page that cannot be reached right now is not the worker's problem.
    try {
        m_hooks.emit(usage_json_text(usage));
    } catch (...) {
    }
}

void UsageWorker::cycle() {
    if (auto cached = m_hooks.read_cache()) {
        publish(*cached);
        return;
    }
    const uint64_t now = m_hooks.now_ms();
    if (m_last_request_ms) {
        // A clock that went back counts as no time passed.
        const uint64_t elapsed = now >= *m_last_request_ms ? now - *m_last_request_ms : 0;
        if (elapsed < kServiceSpacingMs) return;
    }
    m_last_request_ms = now;
    publish(m_hooks.fetch());
}

void UsageWorker::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            cycle();
        } catch (...) {
            // Out of memory at worst; the next cycle tries again.
        }
        if (!m_hooks.sleep(stop, kCycle)) return;
    }
}

UsageWorkerHooks default_usage_worker_hooks(UsageEmitFn emit) {
    UsageWorkerHooks hooks;
    hooks.read_cache = [] { return read_usage_cache(); };
    hooks.fetch = [] { return fetch_usage_api(); };
    hooks.now_ms = [] { return sys::now_ms(); };
    hooks.emit = std::move(emit);
    hooks.sleep = sys::sleep_for;
    return hooks;
}

std::jthread start_usage_worker(UsageEmitFn emit) {
    return std::jthread(
        [hooks = default_usage_worker_hooks(std::move(emit))](std::stop_token stop) mutable {
            UsageWorker(std::move(hooks)).run(stop);
        });
}

}  // namespace tinkerholt

#include "usage/worker.h"

#include <algorithm>

#include "sys/clock.h"
#include "usage/fetch.h"

namespace tinkerholt {

bool ServiceGate::try_begin(uint64_t now_ms) {
    std::lock_guard lock(m_mutex);
    if (now_ms < m_not_before_ms) return false;
    // A clock that went back counts as no time passed.
    if (m_last_request_ms &&
        (now_ms < *m_last_request_ms || now_ms - *m_last_request_ms < kMinSpacingMs))
        return false;
    m_last_request_ms = now_ms;
    return true;
}

void ServiceGate::finish(const Usage& result, uint64_t now_ms) {
    std::lock_guard lock(m_mutex);
    m_last = result;
    if (result.retry_after_s > 0) {
        const uint64_t wait = result.retry_after_s > kMaxRetryAfterMs / 1000
                                  ? kMaxRetryAfterMs
                                  : result.retry_after_s * 1000;
        m_not_before_ms = std::max(m_not_before_ms, now_ms + wait);
    }
}

std::optional<Usage> ServiceGate::last() const {
    std::lock_guard lock(m_mutex);
    return m_last;
}

ServiceGate& usage_service_gate() {
    static ServiceGate gate;
    return gate;
}

UsageWorker::UsageWorker(UsageWorkerHooks hooks) : m_hooks(std::move(hooks)) {
    if (!m_hooks.gate) m_hooks.gate = std::make_shared<ServiceGate>();
}

void UsageWorker::publish(const Usage& usage) {
    // A page that cannot be reached right now is not the worker's problem.
    try {
        m_hooks.emit(usage_json_text(usage));
    } catch (...) {
    }
}

void UsageWorker::cycle() {
    // Figures Claude Code handed its status line need no sign-in token.
    if (m_hooks.read_status_line) {
        if (auto told = m_hooks.read_status_line()) {
            publish(*told);
            return;
        }
    }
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
    if (!m_hooks.gate->try_begin(now)) return;
    m_last_request_ms = now;
    Usage result = m_hooks.fetch();
    m_hooks.gate->finish(result, m_hooks.now_ms());
    publish(result);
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

UsageWorkerHooks default_usage_worker_hooks(UsageEmitFn emit, UsageSources sources) {
    UsageWorkerHooks hooks;
    hooks.read_cache = [] { return read_usage_cache(); };
    hooks.fetch = [] { return fetch_usage_api(); };
    hooks.now_ms = [] { return sys::now_ms(); };
    hooks.emit = std::move(emit);
    hooks.sleep = sys::sleep_for;
    if (sources.status_line) {
        hooks.read_status_line = [read = std::move(sources.status_line)] {
            return usage_from_status_line(read(), sys::now_ms());
        };
    }
    // The process's gate, not owned: it outlives every worker.
    hooks.gate = std::shared_ptr<ServiceGate>(&usage_service_gate(), [](ServiceGate*) {});
    return hooks;
}

std::jthread start_usage_worker(UsageEmitFn emit, UsageSources sources) {
    return std::jthread(
        [hooks = default_usage_worker_hooks(std::move(emit), std::move(sources))](
            std::stop_token stop) mutable { UsageWorker(std::move(hooks)).run(stop); });
}

}  // namespace tinkerholt

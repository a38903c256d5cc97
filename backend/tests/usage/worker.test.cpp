#include "usage/worker.h"

#include <gtest/gtest.h>

using tinkerholt::Usage;
using tinkerholt::UsageWorker;
using tinkerholt::UsageWorkerHooks;

namespace {

// A worker whose clock, cache and service are plain variables.
struct Rig {
    uint64_t now = 1'700'000'000'000;
    bool cache = false;
    int fetches = 0;
    std::vector<std::string> emitted;  // "cache" or "fetch"

    UsageWorkerHooks hooks() {
        UsageWorkerHooks h;
        h.now_ms = [this] { return now; };
        h.read_cache = [this]() -> std::optional<Usage> {
            if (!cache) return std::nullopt;
            Usage u;
            u.ok = true;
            u.fetched_ms = now;
            return u;
        };
        h.fetch = [this] {
            ++fetches;
            Usage u;
            u.error = "使用量サーバが混雑中（少し後に自動再取得）";
            u.rate_limited = true;
            return u;
        };
        h.emit = [this](const std::string& json) {
            emitted.push_back(json.find("\"ok\":true") != std::string::npos ? "cache" : "fetch");
        };
        return h;
    }
};

constexpr int64_t kSec = 1000;

}  // namespace

TEST(UsageWorker, CacheEveryCycleServiceAtMostEveryFiveMinutes) {
    struct Step {
        int64_t advance_ms;  // clock change before this cycle (negative: clock went back)
        bool cache;
        const char* expect;  // what the cycle publishes, "" for nothing
    };
    const Step steps[] = {
        {0, false, "fetch"},  // the first cycle without cache asks at once
        {15 * kSec, false, ""},
        {15 * kSec, true, "cache"},  // the cache is sent every cycle
        {15 * kSec, true, "cache"},
        {15 * kSec, false, ""},
        {239 * kSec, false, ""},     // 299 s after the request: still too early
        {1 * kSec, false, "fetch"},  // exactly 5 minutes later
        {15 * kSec, false, ""},
        // A clock that went back counts as no time passed...
        {-3600 * kSec, false, ""},
        {3600 * kSec + 284 * kSec, false, ""},
        // ...until it is again 5 minutes past the last request.
        {1 * kSec, false, "fetch"},
        // A valid cache never triggers the service, however long it lasts.
        {600 * kSec, true, "cache"},
        {600 * kSec, true, "cache"},
    };
    Rig rig;
    UsageWorker worker(rig.hooks());
    for (size_t i = 0; i < std::size(steps); ++i) {
        rig.now += steps[i].advance_ms;
        rig.cache = steps[i].cache;
        rig.emitted.clear();
        worker.cycle();
        std::vector<std::string> expected;
        if (*steps[i].expect) expected.push_back(steps[i].expect);
        EXPECT_EQ(rig.emitted, expected) << "step " << i;
    }
    EXPECT_EQ(rig.fetches, 3);
}

TEST(UsageWorker, RunStartsAtOnceSleepsFifteenSecondsAndStops) {
    Rig rig;
    auto hooks = rig.hooks();
    std::vector<std::chrono::milliseconds> waits;
    std::stop_source stop;
    hooks.sleep = [&](std::stop_token, std::chrono::milliseconds wait) {
        waits.push_back(wait);
        rig.now += static_cast<uint64_t>(wait.count());
        if (waits.size() == 40) stop.request_stop();
        return !stop.stop_requested();
    };
    UsageWorker(std::move(hooks)).run(stop.get_token());
    EXPECT_EQ(waits.size(), 40u);
    EXPECT_EQ(waits.front(), std::chrono::milliseconds(15'000));
    // 40 cycles over 585 s: requests at 0, 300 s (cycle 20).
    EXPECT_EQ(rig.fetches, 2);
    EXPECT_EQ(rig.emitted.size(), 2u);
}

TEST(UsageWorker, EmitThatThrowsDoesNotStopTheWorker) {
    Rig rig;
    rig.cache = true;
    auto hooks = rig.hooks();
    int calls = 0;
    hooks.emit = [&](const std::string&) {
        ++calls;
        throw std::runtime_error("page gone");
    };
    UsageWorker worker(std::move(hooks));
    worker.cycle();
    worker.cycle();
    EXPECT_EQ(calls, 2);
}

TEST(UsageWorker, DefaultSleepEndsAtOnceWhenStopped) {
    auto hooks = tinkerholt::default_usage_worker_hooks([](const std::string&) {});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(hooks.sleep(stop.get_token(), std::chrono::hours(1)));
}

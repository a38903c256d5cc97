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

TEST(UsageWorker, FreshStatusLineFiguresSpareTheCacheAndTheService) {
    Rig rig;
    auto hooks = rig.hooks();
    bool told = true;
    int cache_reads = 0;
    auto read_cache = hooks.read_cache;
    hooks.read_cache = [&]() {
        ++cache_reads;
        return read_cache();
    };
    hooks.read_status_line = [&]() -> std::optional<Usage> {
        if (!told) return std::nullopt;
        Usage u;
        u.ok = true;
        return u;
    };
    UsageWorker worker(std::move(hooks));
    worker.cycle();
    worker.cycle();
    EXPECT_EQ(rig.emitted, (std::vector<std::string>{"cache", "cache"}));  // both "ok"
    EXPECT_EQ(rig.fetches, 0);
    EXPECT_EQ(cache_reads, 0);
    told = false;  // gone stale: the service again
    worker.cycle();
    EXPECT_EQ(rig.fetches, 1);
}

TEST(ServiceGate, AMinuteApartAndNeverBeforeTheServiceSaid) {
    using tinkerholt::ServiceGate;
    const uint64_t t = 1'800'000'000'000;
    Usage busy;
    busy.rate_limited = true;
    busy.retry_after_s = 600;
    struct Step {
        const char* why;
        uint64_t at;
        bool may;
        const Usage* answer = nullptr;  // the request's answer, noted at `at`
    } steps[] = {
        {"the first request goes", t, true, &busy},
        {"not within a minute", t + 59 * kSec, false},
        {"a minute on, the service's 10 minutes still hold", t + 60 * kSec, false},
        {"a clock that went back counts as no time passed", t - 3600 * kSec, false},
        {"after them", t + 600 * kSec, true},
        {"and again a minute apart", t + 630 * kSec, false},
    };
    ServiceGate gate;
    for (const auto& s : steps) {
        EXPECT_EQ(gate.try_begin(s.at), s.may) << s.why;
        if (s.answer) gate.finish(*s.answer, s.at);
    }
    ASSERT_TRUE(gate.last());
    EXPECT_TRUE(gate.last()->rate_limited);

    // An absurd wait is held to a day.
    ServiceGate far;
    busy.retry_after_s = 99'999'999'999;
    ASSERT_TRUE(far.try_begin(t));
    far.finish(busy, t);
    EXPECT_FALSE(far.try_begin(t + ServiceGate::kMaxRetryAfterMs - 1));
    EXPECT_TRUE(far.try_begin(t + ServiceGate::kMaxRetryAfterMs));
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

#include "usage/usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "usage/diag.h"

using nlohmann::json;
using tinkerholt::parse_window;
using tinkerholt::read_usage_cache;
using tinkerholt::Usage;
using tinkerholt::usage_json_text;
using tinkerholt::UsageWindow;
using tinkerholt::test::TempDir;

TEST(ParseWindow, Cases) {
    struct Case {
        const char* window;
        std::optional<double> utilization;  // nothing: no window at all
        uint64_t resets_at;
    };
    const Case cases[] = {
        // Only objects are windows.
        {"null", std::nullopt, 0},
        {"[1, 2]", std::nullopt, 0},
        {"\"five\"", std::nullopt, 0},
        // Every kind of JSON number is a utilization; anything else is 0.
        {R"({"utilization": 42, "resets_at": 1735787045})", 42, 1735787045},
        {R"({"utilization": 12.5})", 12.5, 0},
        {R"({"utilization": -3})", -3, 0},
        {R"({"utilization": "42"})", 0, 0},
        {R"({"utilization": true})", 0, 0},
        {R"({"resets_at": 5})", 0, 5},
        // ISO times lose their fraction, not round it.
        {R"({"resets_at": "2025-01-02T03:04:05.999Z"})", 0, 1735787045},
        {R"({"resets_at": "2025-01-02T03:04:05+09:00"})", 0, 1735787045},
        {R"({"resets_at": "soon"})", 0, 0},
        // A time before 1970 must not wrap around to the far future.
        {R"({"resets_at": "1969-12-31T23:59:59Z"})", 0, 0},
        // Only non-negative integers are seconds.
        {R"({"resets_at": -1})", 0, 0},
        {R"({"resets_at": 1.5})", 0, 0},
        {R"({"resets_at": 18446744073709551615})", 0, 18446744073709551615ull},
        {R"({"resets_at": null})", 0, 0},
        {R"({"resets_at": {"at": 5}})", 0, 0},
    };
    for (const auto& c : cases) {
        auto w = parse_window(json::parse(c.window));
        ASSERT_EQ(w.has_value(), c.utilization.has_value()) << c.window;
        if (!w) continue;
        EXPECT_EQ(w->utilization, *c.utilization) << c.window;
        EXPECT_EQ(w->resets_at, c.resets_at) << c.window;
    }
}

TEST(UsageJson, KeepsFieldOrderAndWritesAbsentWindowsAsNull) {
    Usage u;
    u.ok = true;
    u.fetched_ms = 1700000000123;
    u.five_hour = UsageWindow{37.5, 1700003600};
    u.seven_day_opus = UsageWindow{std::numeric_limits<double>::quiet_NaN(), 0};
    EXPECT_EQ(usage_json_text(u),
              R"({"ok":true,"error":"","rate_limited":false,"fetched_ms":1700000000123,)"
              R"("five_hour":{"utilization":37.5,"resets_at":1700003600},"seven_day":null,)"
              R"("seven_day_opus":{"utilization":null,"resets_at":0},"error_code":"",)"
              R"("error_detail":""})");
}

TEST(UsageJson, InvalidUtf8InTheErrorIsReplacedNotFatal) {
    Usage u;
    u.error = "bad \xff byte";
    auto j = json::parse(usage_json_text(u));
    EXPECT_EQ(j["error"], "bad \xEF\xBF\xBD byte");
}

TEST(ReadUsageCache, Cases) {
    struct Case {
        const char* what;
        std::string content;
        bool usable;
        bool opus;  // whether seven_day_opus is filled
    };
    const Case cases[] = {
        {"both main windows", R"({"data":{"five_hour":{"utilization":1},"seven_day":null}})", true,
         false},
        {"only seven_day, null", R"({"data":{"seven_day":null}})", true, false},
        {"opus alone is not enough", R"({"data":{"seven_day_opus":{"utilization":1}}})", false,
         false},
        {"oauth stands in for opus",
         R"({"data":{"five_hour":{},"seven_day_oauth":{"utilization":3}}})", true, true},
        {"null opus hides oauth",
         R"({"data":{"five_hour":{},"seven_day_opus":null,"seven_day_oauth":{}}})", true, false},
        {"not JSON", "{\"data\":", false, false},
        {"HTML", "<html>cache</html>", false, false},
        {"data not an object", R"({"data":["five_hour","seven_day"]})", false, false},
        {"top level not an object", R"([{"data":{"five_hour":{}}}])", false, false},
        {"empty file", "", false, false},
        {"invalid UTF-8", "{\"data\":{\"five_hour\":{},\"x\":\"\xff\"}}", false, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto path = dir.write("cache.json", c.content).string();
        auto u = read_usage_cache(path, 4242);
        ASSERT_EQ(u.has_value(), c.usable) << c.what;
        if (!u) continue;
        EXPECT_TRUE(u->ok) << c.what;
        EXPECT_EQ(u->error, "") << c.what;
        EXPECT_EQ(u->fetched_ms, 4242u) << c.what;  // the time of reading, not of the file
        EXPECT_EQ(u->seven_day_opus.has_value(), c.opus) << c.what;
    }
}

TEST(ReadUsageCache, FileThatIsMissingHugeOrNotRegularIsNoCache) {
    TempDir dir;
    EXPECT_FALSE(read_usage_cache((dir.path() / "missing.json").string(), 1));

    // Valid JSON padded past the size cap: refused before parsing.
    std::string huge = R"({"data":{"five_hour":{}},"pad":")" + std::string(1 << 20, 'x') + "\"}";
    EXPECT_FALSE(read_usage_cache(dir.write("huge.json", huge).string(), 1));

    // A FIFO with no writer would block a plain open for ever.
    auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_usage_cache(fifo.string(), 1));

    EXPECT_FALSE(read_usage_cache(dir.path().string(), 1));
}

TEST(ReadUsageCache, FileRewrittenWhileReadGivesOneVersionOrNone) {
    TempDir dir;
    auto path = dir.path() / "cache.json";
    const std::string versions[] = {
        R"({"data":{"five_hour":{"utilization":1},"pad":")" + std::string(200000, 'a') + "\"}}",
        R"({"data":{"five_hour":{"utilization":2}}})",
    };
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << versions[i % 2];
        }
    });
    int usable = 0;
    for (int i = 0; i < 300; ++i) {
        auto u = read_usage_cache(path.string(), 1);
        if (!u) continue;
        ++usable;
        ASSERT_TRUE(u->five_hour);
        EXPECT_TRUE(u->five_hour->utilization == 1 || u->five_hour->utilization == 2);
    }
    done = true;
    writer.join();
    SUCCEED() << usable << " of 300 reads saw a whole file";
}

// Standard error while `body` runs, read back from a file.
template <typename Fn>
std::string stderr_of(Fn body) {
    TempDir dir;
    const auto file = dir.path() / "stderr";
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UsageLog, DiagnosticsOnlyWithDebugWarningsAlways) {
    for (auto [debug, want] : {
             std::pair<const char*, const char*>{nullptr, "[tinkerholt] warning: w\n"},
             {"0", "[tinkerholt] warning: w\n"},
             {"1", "[tinkerholt] diagnostic d\n[tinkerholt] warning: w\n"},
         }) {
        tinkerholt::test::ScopedEnv env("TINKERHOLT_DEBUG",
                                        debug ? std::optional<std::string>(debug) : std::nullopt);
        EXPECT_EQ(stderr_of([] {
                      tinkerholt::usage_log("diagnostic d");
                      tinkerholt::usage_warn("warning: w");
                  }),
                  want)
            << (debug ? debug : "unset");
    }
}

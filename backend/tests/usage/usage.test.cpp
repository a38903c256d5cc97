#include "usage/usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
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
              R"("error_detail":"","windows":[]})");

    u.windows.push_back({"weekly_scoped", "Sonnet", 61.5, 1700003600, "warning"});
    EXPECT_TRUE(usage_json_text(u).ends_with(
        R"("windows":[{"kind":"weekly_scoped","model":"Sonnet","utilization":61.5,)"
        R"("resets_at":1700003600,"severity":"warning"}]})"));
}

// The windows as a list: kind, model, used share, reset time, severity.
std::vector<std::string> listed(const Usage& u) {
    std::vector<std::string> out;
    for (const auto& w : u.windows) {
        std::ostringstream s;
        s << w.kind << "|" << w.model << "|" << w.utilization << "|" << w.resets_at << "|"
          << w.severity;
        out.push_back(s.str());
    }
    return out;
}

TEST(FillWindows, EveryWindowTheServiceReports) {
    struct Case {
        const char* what;
        const char* answer;
        std::vector<std::string> windows;
        // The three fixed windows' used shares; nothing: absent.
        std::optional<double> five, seven, opus;
    };
    const Case cases[] = {
        {"today's answer: the list beside the fixed keys, a null Opus and a Sonnet window "
         "only in the list",
         R"({"five_hour":{"utilization":9,"resets_at":"2026-08-16T10:00:00.123456+00:00"},)"
         R"("seven_day":{"utilization":26,"resets_at":"2026-08-20T00:00:00+00:00"},)"
         R"("seven_day_oauth_apps":null,"seven_day_opus":null,"seven_day_sonnet":null,)"
         R"("extra_usage":{"is_enabled":false},"limits":[)"
         R"({"kind":"session","group":"session","percent":9,"severity":"normal",)"
         R"("resets_at":"2026-08-16T10:00:00.123456+00:00","scope":null,"is_active":false},)"
         R"({"kind":"weekly_all","group":"weekly","percent":26,"severity":"normal",)"
         R"("resets_at":"2026-08-20T00:00:00+00:00","scope":null,"is_active":true},)"
         R"({"kind":"weekly_scoped","group":"weekly","percent":61,"severity":"warning",)"
         R"("resets_at":null,"scope":{"model":{"id":null,"display_name":"Sonnet"},)"
         R"("surface":null},"is_active":false}]})",
         {"session||9|1786874400|normal", "weekly_all||26|1787184000|normal",
          "weekly_scoped|Sonnet|61|0|warning"},
         9,
         26,
         std::nullopt},
        {"the list alone, with a kind we do not know, entries missing fields and junk",
         R"({"limits":[{"kind":"session","percent":12.5,"resets_at":1781290000},)"
         R"({"kind":"weekly_scoped","percent":3,"scope":{"model":{"display_name":"Opus"}}},)"
         R"({"kind":"monthly_all","percent":1,"severity":"critical"},{"percent":50},)"
         R"({"kind":"weekly_all","scope":{"model":null}},"junk",null,)"
         R"({"kind":"weekly_scoped","percent":"7","scope":{"model":{"id":"claude-x"}}}]})",
         {"session||12.5|1781290000|", "weekly_scoped|Opus|3|0|", "monthly_all||1|0|critical",
          "weekly_all||0|0|", "weekly_scoped|claude-x|0|0|"},
         12.5,
         0,
         3},
        {"an older answer: the fixed keys alone",
         R"({"five_hour":{"utilization":19,"resets_at":"2025-01-17T15:00:00Z"},)"
         R"("seven_day":{"utilization":45},"seven_day_sonnet":{"utilization":4},)"
         R"("seven_day_oauth":{"utilization":7}})",
         {"session||19|1737126000|", "weekly_all||45|0|", "weekly_scoped|Sonnet|4|0|",
          "weekly_scoped|Opus|7|0|"},
         19,
         45,
         7},
        {"nulls everywhere and an empty list",
         R"({"five_hour":null,"seven_day":null,"limits":[]})",
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"a list that is not a list counts as none",
         R"({"limits":{"kind":"session"},"five_hour":{"utilization":1}})",
         {"session||1|0|"},
         1,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Usage u;
        tinkerholt::fill_windows(u, json::parse(c.answer));
        EXPECT_EQ(listed(u), c.windows) << c.what;
        auto used = [](const std::optional<UsageWindow>& w) {
            return w ? std::optional<double>(w->utilization) : std::nullopt;
        };
        EXPECT_EQ(used(u.five_hour), c.five) << c.what;
        EXPECT_EQ(used(u.seven_day), c.seven) << c.what;
        EXPECT_EQ(used(u.seven_day_opus), c.opus) << c.what;
    }
}

TEST(UsageFromStatusLine, FreshForTenMinutes) {
    const uint64_t now = 1'800'000'000'000;
    tinkerholt::StatusLineRates rates{now - 600'000, UsageWindow{17, 1781290000},
                                      UsageWindow{36, 0}};
    auto u = tinkerholt::usage_from_status_line(rates, now);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->ok);
    EXPECT_EQ(u->fetched_ms, now - 600'000);
    EXPECT_EQ(listed(*u),
              (std::vector<std::string>{"session||17|1781290000|", "weekly_all||36|0|"}));
    EXPECT_EQ(u->five_hour->utilization, 17);
    rates.at_ms = now - 600'001;
    EXPECT_FALSE(tinkerholt::usage_from_status_line(rates, now));
    rates.at_ms = now + 5;  // a clock that went back: still fresh
    EXPECT_TRUE(tinkerholt::usage_from_status_line(rates, now));
    EXPECT_FALSE(tinkerholt::usage_from_status_line(
        tinkerholt::StatusLineRates{now, std::nullopt, std::nullopt}, now));
    EXPECT_FALSE(tinkerholt::usage_from_status_line(std::nullopt, now));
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
        {"a list of windows alone",
         R"({"data":{"limits":[{"kind":"weekly_scoped","percent":2,)"
         R"("scope":{"model":{"display_name":"Opus"}}}]}})",
         true, true},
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

#include "usage/fetch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/usage_log_capture.h"
#include "usage/usage_command.h"

using namespace std::chrono_literals;
using tinkerholt::fetch_usage_api;
using tinkerholt::TokenResult;
using tinkerholt::TokenSource;
using tinkerholt::Usage;
using tinkerholt::UsageFetchOptions;
using tinkerholt::test::CannedResponse;
using tinkerholt::test::ScopedEnv;
using tinkerholt::test::TempDir;
using tinkerholt::test::TestHttpServer;
using tinkerholt::test::UsageLogCapture;

namespace {

constexpr const char* kToken = "sk-ant-oat01-test-token";
constexpr const char* kPath = "/api/oauth/usage";

class FixedToken : public TokenSource {
public:
    explicit FixedToken(std::string token, std::string error = "")
        : m_token(std::move(token)), m_error(std::move(error)) {}
    TokenResult access_token() const override {
        TokenResult r;
        r.token = tinkerholt::sys::Secret(m_token);
        r.error = m_error;
        return r;
    }

private:
    std::string m_token, m_error;
};

class FetchUsage : public ::testing::Test {
protected:
    Usage fetch(CannedResponse answer, std::chrono::milliseconds timeout = 2s) {
        server.route(kPath, std::move(answer));
        return fetch_usage_api(FixedToken(kToken), UsageFetchOptions{server.origin(), timeout});
    }

    TestHttpServer server;
    UsageLogCapture log;
};

}  // namespace

TEST_F(FetchUsage, SendsTheRequestAndReadsTheWindows) {
    auto u =
        fetch({200, R"({"five_hour":{"utilization":12.5,"resets_at":"2025-01-02T03:04:05.678Z"},)"
                    R"("seven_day":{"utilization":40,"resets_at":1735787045},)"
                    R"("seven_day_oauth":{"utilization":7},"extra":[1]})"});
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_EQ(u.error, "");
    EXPECT_FALSE(u.rate_limited);
    EXPECT_GT(u.fetched_ms, 1600000000000u);
    ASSERT_TRUE(u.five_hour && u.seven_day && u.seven_day_opus);
    EXPECT_EQ(u.five_hour->utilization, 12.5);
    EXPECT_EQ(u.five_hour->resets_at, 1735787045u);
    EXPECT_EQ(u.seven_day->utilization, 40);
    EXPECT_EQ(u.seven_day_opus->utilization, 7);  // from seven_day_oauth

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kPath);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : requests[0].headers) {
        if (h.first != "Host" && h.first != "Accept") ours.push_back(h);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", std::string("Bearer ") + kToken},
        {"anthropic-beta", "oauth-2025-04-20"},
        {"anthropic-version", "2023-06-01"},
        {"User-Agent", "tinkerholt"},
    };
    EXPECT_EQ(ours, expected);

    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[tinkerholt] usage OK; top-level keys: [\"extra\", "
                                       "\"five_hour\", \"seven_day\", \"seven_day_oauth\"]"});
}

TEST_F(FetchUsage, AnswersBecomeTextsAndLogLines) {
    const std::string long_body = std::string(150, 'a') + std::string(150, 'b') + "TAIL";
    struct Case {
        const char* what;
        CannedResponse answer;
        std::string error;  // ok when empty
        bool rate_limited;
        std::string log;  // empty: no line at all
    };
    const Case cases[] = {
        {"expired token",
         {401, "{\"error\":\"expired\"}"},
         "トークン期限切れ（Claude Code を一度操作すると自動更新されます）",
         false,
         ""},
        // The log takes 200 characters, not bytes, of a multi-byte body.
        {"busy",
         {429, std::string(250, 'x') + "é"},
         "使用量サーバが混雑中（少し後に自動再取得）",
         true,
         "[tinkerholt] usage HTTP 429; body: " + std::string(200, 'x')},
        // A body that echoes the access token never logs it.
        {"busy, token echoed",
         {429, std::string("{\"seen\":\"Bearer ") + kToken + "\",\"again\":\"" + kToken + "\"}"},
         "使用量サーバが混雑中（少し後に自動再取得）",
         true,
         "[tinkerholt] usage HTTP 429; body: {\"seen\":\"Bearer "
         "[redacted]\",\"again\":\"[redacted]\"}"},
        // Nor in another case, or with its characters escaped as JSON may.
        {"busy, token echoed upper-cased and escaped",
         {429, R"({"a":"SK-ANT-OAT01-TEST-TOKEN","b":"sk\u002dant\u002Doat01\u002dtest-token"})"},
         "使用量サーバが混雑中（少し後に自動再取得）",
         true,
         R"([tinkerholt] usage HTTP 429; body: {"a":"[redacted]","b":"[redacted]"})"},
        {"forbidden",
         {403, "nope"},
         "使用量エンドポイントが 403 を返しました",
         false,
         "[tinkerholt] usage HTTP 403; body: nope"},
        {"server error page",
         {500, long_body},
         "使用量エンドポイントが 500 を返しました",
         false,
         "[tinkerholt] usage HTTP 500; body: " + long_body.substr(0, 300)},
        // A body cannot break the one-line log.
        {"multi-line body",
         {502, "line1\nline2\r\n\x1b[31m"},
         "使用量エンドポイントが 502 を返しました",
         false,
         "[tinkerholt] usage HTTP 502; body: line1\\nline2\\r\\n\\x1b[31m"},
        {"JSON that is not an object",
         {200, "[1,2]"},
         "",
         false,
         "[tinkerholt] usage OK; top-level keys: none"},
    };
    for (const auto& c : cases) {
        UsageLogCapture case_log;
        auto u = fetch(c.answer);
        EXPECT_EQ(u.ok, c.error.empty()) << c.what;
        EXPECT_EQ(u.error, c.error) << c.what;
        EXPECT_EQ(u.rate_limited, c.rate_limited) << c.what;
        EXPECT_FALSE(u.five_hour || u.seven_day || u.seven_day_opus) << c.what;
        EXPECT_EQ(case_log.lines(),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
            << c.what;
    }
}

TEST_F(FetchUsage, ABusyServiceSaysHowLongToWait) {
    auto u = fetch({429, "{}", {{"Retry-After", "120"}}});
    EXPECT_TRUE(u.rate_limited);
    EXPECT_EQ(u.retry_after_s, 120u);
    EXPECT_EQ(fetch({429, "{}"}).retry_after_s, 0u);
    // Today's answer lists every window.
    u = fetch(
        {200,
         R"({"seven_day_opus":null,"limits":[{"kind":"session","percent":4},)"
         R"({"kind":"weekly_scoped","percent":9,"scope":{"model":{"display_name":"Sonnet"}}}]})"});
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(u.windows.size(), 2u);
    EXPECT_EQ(u.windows[1].model, "Sonnet");
    EXPECT_EQ(u.five_hour->utilization, 4);
}

TEST_F(FetchUsage, BodyThatIsNotJsonIsAParseFailure) {
    for (const char* body : {"<html><body>Bad gateway</body></html>", "", "{\"five_hour\":"}) {
        auto u = fetch({200, body});
        EXPECT_FALSE(u.ok) << body;
        EXPECT_EQ(u.error.rfind("応答の解析に失敗: ", 0), 0u) << u.error;
        EXPECT_GT(u.error.size(), std::string("応答の解析に失敗: ").size()) << body;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FetchUsage, WindowsWithWrongTypesReadAsZeroNotFailure) {
    auto u = fetch({200, R"({"five_hour":{"utilization":"50","resets_at":-1},)"
                         R"("seven_day":{"utilization":20,"resets_at":1.5},)"
                         R"("seven_day_opus":null,"seven_day_oauth":{"utilization":9}})"});
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(u.five_hour && u.seven_day);
    EXPECT_EQ(u.five_hour->utilization, 0);
    EXPECT_EQ(u.five_hour->resets_at, 0u);
    EXPECT_EQ(u.seven_day->utilization, 20);
    EXPECT_EQ(u.seven_day->resets_at, 0u);
    EXPECT_FALSE(u.seven_day_opus);  // null opus; oauth is not consulted
}

TEST_F(FetchUsage, TransportFailuresAreReportedAndLogged) {
    server.route("/loop", {302, "", {{"Location", "/loop"}}});
    struct Case {
        const char* what;
        CannedResponse answer;
    };
    const Case cases[] = {
        {"slow", {200, "{}", {}, 3s}},
        {"never ends", {200, "{\"five_hour\":", {}, 0ms, true}},
        {"redirect loop", {302, "", {{"Location", "/loop"}}}},
    };
    for (const auto& c : cases) {
        UsageLogCapture case_log;
        auto u = fetch(c.answer, 300ms);
        EXPECT_FALSE(u.ok) << c.what;
        EXPECT_FALSE(u.rate_limited) << c.what;
        ASSERT_EQ(u.error.rfind("取得失敗: ", 0), 0u) << c.what << ": " << u.error;
        const std::string detail = u.error.substr(std::string("取得失敗: ").size());
        EXPECT_FALSE(detail.empty()) << c.what;
        EXPECT_EQ(case_log.lines(),
                  std::vector<std::string>{"[tinkerholt] usage transport error: " + detail})
            << c.what;
    }
}

TEST_F(FetchUsage, NoRequestWithoutATokenOrToAPlainHttpHost) {
    auto u = fetch_usage_api(FixedToken("", "アクセストークンを取得できません"),
                             UsageFetchOptions{server.origin()});
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.error, "アクセストークンを取得できません");
    EXPECT_GT(u.fetched_ms, 0u);

    // The token would cross the network unencrypted.
    for (const char* origin : {"http://example.com", "http://localhost.example.com",
                               "http://127.0.0.1:80@example.com", "ftp://127.0.0.1"}) {
        u = fetch_usage_api(FixedToken(kToken), UsageFetchOptions{origin});
        EXPECT_FALSE(u.ok) << origin;
        EXPECT_EQ(u.error, std::string("取得失敗: usage service origin must use https: ") + origin);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.joined().find(kToken), std::string::npos);
}

// The page words a failure itself, in its own language, from these.
TEST_F(FetchUsage, FailuresCarryACodeAndItsDetailForThePage) {
    struct Case {
        const char* what;
        CannedResponse answer;
        const char* code;
        const char* detail;  // nullptr: any text but an empty one
    } cases[] = {
        {"expired", {401, "{}"}, "token_expired", ""},
        {"busy", {429, "{}"}, "busy", ""},
        {"refused", {403, "nope"}, "http_status", "403"},
        {"not JSON", {200, "<html>"}, "bad_answer", nullptr},
        {"too slow", {200, "{}", {}, 3s}, "transport", nullptr},
        {"fine", {200, "{}"}, "", ""},
    };
    for (const auto& c : cases) {
        auto u = fetch(c.answer, 300ms);
        EXPECT_EQ(u.error_code, c.code) << c.what;
        if (c.detail) {
            EXPECT_EQ(u.error_detail, c.detail) << c.what;
        } else {
            EXPECT_FALSE(u.error_detail.empty()) << c.what;
            EXPECT_NE(u.error.find(u.error_detail), std::string::npos) << c.what;
        }
    }
    auto u = fetch_usage_api(FixedToken(kToken), UsageFetchOptions{"http://example.com"});
    EXPECT_EQ(u.error_code, "unsafe_origin");
    EXPECT_EQ(u.error_detail, "http://example.com");

    // No sign-in at all: where it was looked for.
    TempDir home;
    const auto missing = home.path() / ".claude" / ".credentials.json";
    u = fetch_usage_api(*tinkerholt::make_file_token_source(missing),
                        UsageFetchOptions{server.origin()});
    EXPECT_EQ(u.error_code, "no_credentials");
    EXPECT_EQ(u.error_detail, missing.string());
    // Whatever is wrong with the document: no detail to give.
    home.write("creds.json", "{\"claudeAiOauth\":{}}");
    u = fetch_usage_api(*tinkerholt::make_file_token_source(home.path() / "creds.json"),
                        UsageFetchOptions{server.origin()});
    EXPECT_EQ(u.error_code, "no_token");
    home.write("creds.json", "not json");
    u = fetch_usage_api(*tinkerholt::make_file_token_source(home.path() / "creds.json"),
                        UsageFetchOptions{server.origin()});
    EXPECT_EQ(u.error_code, "bad_credentials");
}

TEST(RefreshUsageCommand, PublishesCacheOrFetchBeforeAnsweringNull) {
    TempDir home;
    home.write(".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"cmd-token"}})");
    std::filesystem::permissions(
        home.path() / ".claude/.credentials.json",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TestHttpServer server;
    server.route(kPath, {200, R"({"five_hour":{"utilization":1}})"});
    auto cache = home.path() / "cache.json";
    ScopedEnv env_home("HOME", home.path().string());
    ScopedEnv env_origin("TINKERHOLT_USAGE_ORIGIN", server.origin());
    ScopedEnv env_cache("TINKERHOLT_USAGE_CACHE", cache.string());
    UsageLogCapture log;

    std::vector<std::string> events;
    auto call = [&] {
        const tinkerholt::CommandResult r = tinkerholt::refresh_usage_answer(
            [&](const std::string& json) { events.push_back(json); });
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.value.is_null());
        events.push_back("reply");
    };

    // No cache file: the service is asked with the token from $HOME.
    call();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "reply");
    auto payload = nlohmann::json::parse(events[0]);
    EXPECT_EQ(payload["ok"], true);
    EXPECT_EQ(payload["five_hour"]["utilization"], 1.0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer cmd-token");

    // A usable cache spares the service.
    std::ofstream(cache) << R"({"data":{"seven_day":{"utilization":66}}})";
    events.clear();
    call();
    ASSERT_EQ(events.size(), 2u);
    payload = nlohmann::json::parse(events[0]);
    EXPECT_EQ(payload["seven_day"]["utilization"], 66.0);
    EXPECT_TRUE(payload["five_hour"].is_null());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(log.joined().find("cmd-token"), std::string::npos);
}

#include "sys/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/http_server.h"

using namespace std::chrono_literals;
using tinkerholt::sys::http_get;
using tinkerholt::sys::HttpRequest;
using tinkerholt::test::CannedResponse;
using tinkerholt::test::TestHttpServer;

namespace {

HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.timeout = 2s;
    return r;
}

}  // namespace

TEST(HttpGet, SendsHeadersInOrderAndReturnsStatusAndBody) {
    TestHttpServer server;
    server.route("/a", {200, "hello", {}});
    auto req = get(server.origin() + "/a");
    req.headers = {{"X-Zeta", "1"}, {"Authorization", "Bearer t"}, {"X-Alpha", "2"}};
    auto r = http_get(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a");
    std::vector<std::string> ours;
    for (const auto& [name, value] : seen[0].headers) {
        if (name.rfind("X-", 0) == 0 || name == "Authorization") ours.push_back(name + "=" + value);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Zeta=1", "Authorization=Bearer t", "X-Alpha=2"}));
}

TEST(HttpGet, ErrorStatusIsAnAnswerNotATransportError) {
    TestHttpServer server;
    server.route("/e", {500, "<html>down</html>", {}});
    auto r = http_get(get(server.origin() + "/e"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "<html>down</html>");
}

TEST(HttpGet, FollowsARedirectButEndsALoop) {
    TestHttpServer server;
    server.route("/from", {302, "", {{"Location", "/to"}}});
    server.route("/to", {200, "arrived", {}});
    server.route("/loop", {302, "", {{"Location", "/loop"}}});

    auto ok = http_get(get(server.origin() + "/from"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "arrived");

    auto loop = http_get(get(server.origin() + "/loop"));
    EXPECT_FALSE(loop.ok());
    EXPECT_NE(loop.error().find("redirect"), std::string::npos) << loop.error();
    // The limit of 5 lets the first request and five redirects through.
    EXPECT_EQ(server.requests().size(), 2u + 6u);
}

TEST(HttpGet, TransportFailuresCarryTheClientsText) {
    TestHttpServer server;
    server.route("/slow", {200, "late", {}, 3s});
    server.route("/endless", {200, "{\"five_hour\":", {}, 0ms, true});

    struct Case {
        const char* what;
        std::string url;
        const char* expect_in_error;
    };
    // A closed port: find one by starting and stopping a server.
    std::string closed;
    {
        TestHttpServer gone;
        closed = gone.origin() + "/";
    }
    const Case cases[] = {
        {"answer slower than the limit", server.origin() + "/slow", "timed out"},
        {"answer that never ends", server.origin() + "/endless", "timed out"},
        {"nothing listening", closed, "onnect"},
        {"scheme other than http(s)", "file:///etc/hostname", "rotocol"},
    };
    for (const auto& c : cases) {
        auto req = get(c.url);
        req.timeout = 300ms;
        auto r = http_get(req);
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().find(c.expect_in_error), std::string::npos)
            << c.what << ": " << r.error();
    }
}

TEST(HttpGet, BodyLargerThanTheCapIsATransportError) {
    TestHttpServer server;
    CannedResponse fits{200, std::string(1000, 'x'), {}};
    CannedResponse big{200, std::string(300000, 'x'), {}};
    server.route("/fits", fits);
    server.route("/big", big);
    // Without a length the cap must hold while the body streams in.
    big.omit_length = true;
    server.route("/big-unannounced", big);

    auto req = get(server.origin() + "/fits");
    req.max_body_bytes = 1000;
    EXPECT_TRUE(http_get(req).ok());
    for (const char* path : {"/big", "/big-unannounced"}) {
        req.url = server.origin() + path;
        auto r = http_get(req);
        EXPECT_FALSE(r.ok()) << path;  // no part of a body that is too large
        EXPECT_NE(r.error().find("larger than 1000"), std::string::npos)
            << path << ": " << r.error();
    }
}

TEST(HttpGet, ConcurrentCallsUseTheirOwnHandles) {
    TestHttpServer server;
    server.route("/x", {200, "same", {}});
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                auto r = http_get(get(server.origin() + "/x"));
                if (r.ok() && r->body == "same") ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
}

TEST(HttpGet, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    TestHttpServer first, second;
    second.route("/landing", {200, "ok", {}});
    first.route("/moved", {302, "", {{"Location", second.origin() + "/landing"}}});
    auto req = get(first.origin() + "/moved");
    req.headers = {{"Authorization", "Bearer secret"}, {"User-Agent", "tinkerholt"}};
    auto r = http_get(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "ok");
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].header("Authorization"), "");
    EXPECT_EQ(second.requests()[0].header("User-Agent"), "tinkerholt");
}

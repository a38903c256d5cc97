#include "shell/web/rules.h"

#include <gtest/gtest.h>

namespace tinkerholt::web {
namespace {

TEST(WebRules, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:7391", true, "127.0.0.1", 7391},
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"localhost:80", true, "localhost", 80},
        {"[::1]:7391", true, "::1", 7391},
        {"0.0.0.0:7391", true, "0.0.0.0", 7391},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {"example.com:80", false, "", 0},
        {"::1:7391", false, "", 0},
        {"[::1]7391", false, "", 0},
        {"[example]:80", false, "", 0},
        {":7391", false, "", 0},
    };
    for (const auto& c : cases) {
        auto got = parse_listen(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(got->host, c.host) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }
}

TEST(WebRules, HostHeaderMustNameTheServedAddress) {
    const ListenAddress loopback{"127.0.0.1", 7391};
    const ListenAddress wildcard{"0.0.0.0", 7391};
    const ListenAddress lan{"192.168.1.5", 7391};
    struct Case {
        const ListenAddress* bound;
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {&loopback, "127.0.0.1:7391", true},
        {&loopback, "localhost:7391", true},
        {&loopback, "[::1]:7391", true},
        {&loopback, "127.0.0.1:7392", false},
        {&loopback, "127.0.0.1", false},
        {&loopback, "evil.example:7391", false},
        {&loopback, "localhost.evil.example:7391", false},
        {&loopback, "192.168.1.5:7391", false},
        {&loopback, "", false},
        {&wildcard, "192.168.1.5:7391", true},
        {&wildcard, "localhost:7391", true},
        {&wildcard, "devbox:7391", false},
        {&lan, "192.168.1.5:7391", true},
        {&lan, "127.0.0.1:7391", false},
        {&lan, "devbox.lan:7391", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_allowed(c.host, *c.bound), c.ok) << c.bound->host << " / " << c.host;
    }
}

TEST(WebRules, OnlyPlainPathsNameAPageFile) {
    struct Case {
        const char* path;
        const char* name;  // nullptr: refused
    };
    const Case cases[] = {
        {"/", "index.html"},
        {"/main.js", "main.js"},
        {"/assets/a%20b.png", "assets/a b.png"},
        {"/..", nullptr},
        {"/assets/../index.html", nullptr},
        {"/%2e%2e/etc/passwd", nullptr},
        {"/assets%2findex.html", nullptr},
        {"/assets%2Findex.html", nullptr},
        {"/a%5cb", nullptr},
        {"/a\\b", nullptr},
        {"/index.html%00", nullptr},
        {"/assets//x", nullptr},
        {"/./x", nullptr},
        {"/x/", nullptr},
        {"/%", nullptr},
        {"/%4", nullptr},
        {"/%zz", nullptr},
        {"main.js", nullptr},
    };
    for (const auto& c : cases) {
        auto got = page_name_for_path(c.path);
        if (!c.name) {
            EXPECT_FALSE(got.has_value()) << c.path;
        } else {
            EXPECT_EQ(got.value_or("(refused)"), c.name) << c.path;
        }
    }
}

TEST(WebRules, CredentialsAreReadExactly) {
    EXPECT_EQ(cookie_value("a=1; tinkerholt-7391=abc ; b=2", "tinkerholt-7391"), "abc");
    EXPECT_EQ(cookie_value("xtinkerholt-7391=abc", "tinkerholt-7391"), std::nullopt);
    EXPECT_EQ(cookie_value("", "x"), std::nullopt);
    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer abc"), "abc");
    EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
    EXPECT_EQ(bearer_token("Bearer "), std::nullopt);

    EXPECT_TRUE(secrets_equal("abc", "abc"));
    EXPECT_FALSE(secrets_equal("abc", "abd"));
    EXPECT_FALSE(secrets_equal("abc", "abcd"));
    EXPECT_FALSE(secrets_equal("", "a"));

    auto t1 = random_hex_token(), t2 = random_hex_token();
    EXPECT_EQ(t1.size(), 64u);
    EXPECT_NE(t1, t2);
}

}  // namespace
}  // namespace tinkerholt::web

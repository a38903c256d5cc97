#include "update/update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/openers.h"
#include "update/update_command.h"

using namespace std::chrono_literals;
using tinkerholt::check_update;
using tinkerholt::is_newer_version;
using tinkerholt::UpdateCheckOptions;
using tinkerholt::test::CannedResponse;
using tinkerholt::test::PathPrepend;
using tinkerholt::test::ScopedEnv;
using tinkerholt::test::TempDir;
using tinkerholt::test::TestHttpServer;

TEST(IsNewerVersion, AgainstRunningVersion) {
    struct Case {
        const char* published;
        bool newer;
    };
    const Case cases[] = {
        {"0.1.16", true},
        {"0.2", true},
        {"1.0.0", true},
        {"0.1.15.1", true},
        {"0.1.15", false},
        {"0.1.15.0", false},  // trailing zeros change nothing
        {"0.1.14", false},
        {"0.0.99", false},
        {"0.0.20", false},       // the first difference decides, not the last number
        {"0.1.16-beta", false},  // "16-beta" reads as 0
        {"1.0.0-beta", true},
        {"v0.2.0", true},  // "v0" reads as 0; the 2 decides
        {" 0.1.16 ", true},
        {"0. 1 .16", true},
        {"0.1.+16", true},
        {"0.1.-16", false},
        {"0.1.++16", false},
        {"0.1.18446744073709551615", true},   // the largest 64-bit value still reads
        {"0.1.18446744073709551616", false},  // one more overflows and counts as 0
        {"99999999999999999999999", false},
        {"", false},
        {"...", false},
        {"0.1.1e2", false},
        {"0.1.0x20", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_version(c.published, "0.1.15"), c.newer) << '"' << c.published << '"';
    }
    // The running side is read the same way.
    EXPECT_FALSE(is_newer_version("1", "1.0.0"));
    EXPECT_TRUE(is_newer_version("1.0.1", "1"));
    EXPECT_FALSE(is_newer_version("", ""));
}

TEST(CheckUpdate, DocumentsAndFailures) {
    TestHttpServer server;
    const std::string fallback_url = server.origin() + "/#download";
    struct Case {
        const char* what;
        CannedResponse answer;
        bool has_update;
        std::string latest;
        std::string url;
    };
    const Case cases[] = {
        {"newer", {200, R"({"version":"0.1.16"})"}, true, "0.1.16", fallback_url},
        {"same", {200, R"({"version":"0.1.15","notes":"x"})"}, false, "0.1.15", fallback_url},
        {"spaces kept in latest",
         {200, R"({"version":" 0.1.16 ","url":"https://dl.example/x"})"},
         true,
         " 0.1.16 ",
         "https://dl.example/x"},
        {"url without version",
         {200, R"({"url":"https://dl.example/y"})"},
         false,
         "",
         "https://dl.example/y"},
        {"empty url", {200, R"({"version":"1.0.0","url":""})"}, true, "1.0.0", fallback_url},
        {"url of the wrong type",
         {200, R"({"version":"1.0.0","url":7})"},
         true,
         "1.0.0",
         fallback_url},
        {"version of the wrong type", {200, R"({"version":1})"}, false, "", fallback_url},
        {"not an object", {200, R"(["0.2.0"])"}, false, "", fallback_url},
        {"HTML error page", {200, "<html><h1>Oops</h1></html>"}, false, "", fallback_url},
        {"not found", {404, R"({"version":"9.9.9"})"}, false, "", fallback_url},
        {"server error", {500, "<html>500</html>"}, false, "", fallback_url},
        {"slow", {200, R"({"version":"9.9.9"})", {}, 3s}, false, "", fallback_url},
        {"never ends", {200, R"({"version":"9.9.9")", {}, 0ms, true}, false, "", fallback_url},
    };
    for (const auto& c : cases) {
        server.route("/latest.json", c.answer);
        auto info = check_update(UpdateCheckOptions{server.origin(), "0.1.15", 300ms});
        EXPECT_EQ(info.has_update, c.has_update) << c.what;
        EXPECT_EQ(info.current, "0.1.15") << c.what;
        EXPECT_EQ(info.latest, c.latest) << c.what;
        EXPECT_EQ(info.url, c.url) << c.what;
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/latest.json");
    EXPECT_EQ(requests[0].header("User-Agent"), "tinkerholt");
}

TEST(CheckUpdate, NoWebsiteMeansNoRequestAndNoDownloadPage) {
    auto info = check_update(UpdateCheckOptions{"", "0.1.15"});
    EXPECT_FALSE(info.has_update);
    EXPECT_EQ(info.latest, "");
    EXPECT_EQ(info.url, "");
    EXPECT_EQ(tinkerholt::to_json(info).dump(),
              R"({"has_update":false,"current":"0.1.15","latest":"","url":""})");
}

TEST(UpdateCommands, CheckUpdateAnswersTheInfoObjectFromTheConfiguredSite) {
    TestHttpServer server;
    server.route("/latest.json", {200, R"({"version":"99.0"})"});
    ScopedEnv origin("TINKERHOLT_WEBSITE_ORIGIN", server.origin());
    const tinkerholt::CommandResult r = tinkerholt::check_update_answer();
    EXPECT_TRUE(r.ok);
    const nlohmann::json answer = r.value;
    // Key order is the bridge's business (its values are plain json objects).
    EXPECT_EQ(answer, nlohmann::json({{"has_update", true},
                                      {"current", TINKERHOLT_VERSION},
                                      {"latest", "99.0"},
                                      {"url", server.origin() + "/#download"}}));
}

namespace {

// Fake openers that append their argument count and arguments to a log.
class FakeOpeners {
public:
    FakeOpeners() : m_path((m_dir.path() / "bin").string()) {
        for (const char* name : {"open", "xdg-open"}) {
            m_dir.write(std::string("bin/") + name,
                        std::string("#!/bin/sh\nprintf '") + name +
                            " %s:%s\\n' \"$#\" \"$*\" >> \"" + log_path() + "\"\n",
                        true);
        }
    }
    std::string log_path() const { return (m_dir.path() / "log").string(); }
    std::string log() const {
        std::ifstream in(log_path());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // xdg-open is not waited for: give it a bounded time to show up.
    std::string wait_for_log() const {
        for (int i = 0; i < 500 && log().empty(); ++i) std::this_thread::sleep_for(10ms);
        return log();
    }

private:
    TempDir m_dir;
    PathPrepend m_path;
};

}  // namespace

TEST(OpenExternal, OnlyWebAddressesAreOpenedAsOneArgument) {
    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.com/#download", true},
        {"http://example.com/a b;$(touch x)'\"", true},  // one argument, no shell
        {"HTTPS://EXAMPLE.COM", false},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"--help", false},
        {"", false},
        {" https://example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tinkerholt::is_web_address(c.url), c.opened) << c.url;
    }

    FakeOpeners fakes;
    const std::string tricky = cases[1].url;
    tinkerholt::open_with_open(tricky);
    EXPECT_EQ(fakes.log(), "open 1:" + tricky + "\n");  // waited for: already there
}

TEST(OpenExternal, CommandOpensWithThePlatformOpenerAndAnswersNull) {
    FakeOpeners fakes;
    for (const char* ignored : {"file:///etc/passwd", "HTTPS://X", ""}) {
        auto r = tinkerholt::open_external_answer(ignored);
        EXPECT_TRUE(r.ok && r.value.is_null()) << ignored;
    }
    auto r = tinkerholt::open_external_answer("https://example.com/x y");
    EXPECT_TRUE(r.ok && r.value.is_null());
    EXPECT_EQ(fakes.wait_for_log(), "xdg-open 1:https://example.com/x y\n");
}

// Without an opener on PATH the plain forms return quietly, and the forms
// that report say which opener could not start.
TEST(OpenExternal, MissingOpenerIsReportedOrIgnored) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_NO_THROW(tinkerholt::open_with_open("https://example.com"));
    EXPECT_NO_THROW(tinkerholt::open_with_xdg_open("https://example.com"));
    EXPECT_NO_THROW(tinkerholt::open_external("https://example.com"));

    std::vector<std::string> said;
    auto failed = [&](const std::string& why) { said.push_back(why); };
    tinkerholt::open_with_open("https://example.com", failed);
    tinkerholt::open_with_xdg_open("https://example.com", failed);
    tinkerholt::open_external("https://example.com", failed);
    EXPECT_EQ(said, (std::vector<std::string>{"open: No such file or directory",
                                              "xdg-open: No such file or directory",
                                              "xdg-open: No such file or directory"}));
}

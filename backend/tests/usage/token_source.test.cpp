#include "usage/token_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ports/lang.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/usage_log_capture.h"

using tinkerholt::make_file_token_source;
using tinkerholt::make_keychain_token_source;
using tinkerholt::set_lang_value;
using tinkerholt::token_from_document;
using tinkerholt::test::PathPrepend;
using tinkerholt::test::TempDir;
using tinkerholt::test::UsageLogCapture;

namespace {

const char* kNoCredentialsJa =
    "Keychain に Claude Code の認証情報が見つかりません（Claude Code でログイン済みか確認）";
const char* kNoCredentialsEn =
    "No Claude Code credentials found in Keychain (check that you're logged in to Claude Code)";
const char* kNoFileCredentialsEn =
    "No Claude Code credentials found in ~/.claude/.credentials.json (check that you're logged in "
    "to Claude Code)";
const char* kNoFileCredentialsJa =
    "~/.claude/.credentials.json に Claude Code の認証情報が見つかりません（Claude Code "
    "でログイン済みか確認）";
const char* kNoToken = "アクセストークンを取得できません";

}  // namespace

TEST(TokenFromDocument, Cases) {
    struct Case {
        const char* document;
        const char* token;  // empty: failure with `error`
        const char* error;
    };
    const Case cases[] = {
        {R"({"claudeAiOauth":{"accessToken":"nested","refreshToken":"r"}})", "nested", ""},
        {R"({"accessToken":"top"})", "top", ""},
        // Surrounding white space (the tool's trailing newline) is not part of the JSON.
        {" \n{\"accessToken\":\"top\"}\n\n", "top", ""},
        // The nested key wins; the top level is only a fallback for its absence.
        {R"({"claudeAiOauth":{"accessToken":"nested"},"accessToken":"top"})", "nested", ""},
        {R"({"claudeAiOauth":{"other":1},"accessToken":"top"})", "top", ""},
        {R"({"claudeAiOauth":"not an object","accessToken":"top"})", "top", ""},
        // A wrong nested value is not rescued by the top level.
        {R"({"claudeAiOauth":{"accessToken":null},"accessToken":"top"})", "", kNoToken},
        {R"({"claudeAiOauth":{"accessToken":""},"accessToken":"top"})", "", kNoToken},
        {R"({"claudeAiOauth":{"accessToken":42}})", "", kNoToken},
        {R"({"accessToken":["a"]})", "", kNoToken},
        {R"({})", "", kNoToken},
        {R"(["accessToken"])", "", kNoToken},
        {R"("just text")", "", kNoToken},
        {"not json", "", "認証情報の JSON 解析に失敗"},
        {"", "", "認証情報の JSON 解析に失敗"},
        {R"({"accessToken":"cut)", "", "認証情報の JSON 解析に失敗"},
    };
    for (const auto& c : cases) {
        UsageLogCapture log;
        auto r = token_from_document(c.document);
        EXPECT_EQ(r.token.value(), c.token) << c.document;
        EXPECT_EQ(r.error, c.error) << c.document;
        // Key names may be logged, values never.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("nested\""), std::string::npos) << line;
            EXPECT_EQ(line.find("top\""), std::string::npos) << line;
        }
    }
}

TEST(TokenFromDocument, LogsSortedTopLevelKeyNamesOnly) {
    UsageLogCapture log;
    token_from_document(R"({"z":1,"claudeAiOauth":{"accessToken":"secret-value"},"a\"b":2})");
    token_from_document(R"([1])");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[tinkerholt] keychain json keys: [\"a\\\"b\", \"claudeAiOauth\", \"z\"]",
                  "[tinkerholt] keychain json keys: none",
              }));
}

TEST(KeychainTokenSource, RunsSecurityExactlyAndLogsItsOutcome) {
    TempDir dir;
    // The fake records its arguments one per line, then behaves as told.
    auto script = [&](const std::string& body) {
        dir.write("bin/security",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                      (dir.path() / "args").string() + "\"\n" + body,
                  true);
    };
    PathPrepend path((dir.path() / "bin").string());
    auto source = make_keychain_token_source();

    script("printf '{\"claudeAiOauth\":{\"accessToken\":\"tok-123\"}}\\n'\n");
    {
        UsageLogCapture log;
        auto r = source->access_token();
        EXPECT_EQ(r.token.value(), "tok-123");
        std::ifstream args(dir.path() / "args");
        std::string all((std::istreambuf_iterator<char>(args)), {});
        EXPECT_EQ(all, "find-generic-password\n-s\nClaude Code-credentials\n-w\n");
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0], "[tinkerholt] keychain: status=true stdout_len=44 stderr=\"\"");
        EXPECT_EQ(log.joined().find("tok-123"), std::string::npos);
    }

    // Not found: the tool's complaint is logged trimmed and escaped; the text
    // the user sees follows the language.
    script("printf '  security: \"item\" not found\\n\\tagain \\n' >&2\nexit 44\n");
    for (auto [lang, expected] : {std::pair{"ja", kNoCredentialsJa}, {"en", kNoCredentialsEn}}) {
        set_lang_value(lang);
        UsageLogCapture log;
        auto r = source->access_token();
        EXPECT_TRUE(r.token.empty());
        EXPECT_EQ(r.error, expected);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "[tinkerholt] keychain: status=false stdout_len=0 "
                                   "stderr=\"security: \\\"item\\\" not found\\n\\tagain\""});
    }
    set_lang_value("en");
}

TEST(KeychainTokenSource, MissingToolIsAStartFailureWithoutALogLine) {
    TempDir dir;
    // An empty search path: nothing named security can be found.
    tinkerholt::test::ScopedEnv empty_path("PATH", dir.path().string());
    UsageLogCapture log;
    auto r = make_keychain_token_source()->access_token();
    EXPECT_EQ(r.error, "security 実行失敗: No such file or directory");
    EXPECT_TRUE(log.lines().empty());
}

TEST(FileTokenSource, ReadsTheDocumentOrSaysThereAreNoCredentials) {
    TempDir dir;
    set_lang_value("en");
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nothing: no file at all
        mode_t mode;
        const char* token;
        const char* error;
        const char* log_first;
    };
    const Case cases[] = {
        {"valid", R"({"claudeAiOauth":{"accessToken":"ftok"}})", 0600, "ftok", "",
         "[tinkerholt] credentials file: status=true bytes=40"},
        {"missing", std::nullopt, 0600, "", kNoFileCredentialsEn,
         "[tinkerholt] credentials file: status=false bytes=0"},
        {"unreadable", R"({"accessToken":"x"})", 0000, "", kNoFileCredentialsEn,
         "[tinkerholt] credentials file: status=false bytes=0"},
        {"not JSON", "garbage", 0600, "", "認証情報の JSON 解析に失敗",
         "[tinkerholt] credentials file: status=true bytes=7"},
        {"wrong type", R"({"claudeAiOauth":{"accessToken":7}})", 0600, "", kNoToken,
         "[tinkerholt] credentials file: status=true bytes=35"},
    };
    for (const auto& c : cases) {
        auto file = dir.path() / "creds.json";
        std::filesystem::remove(file);
        if (c.content) {
            dir.write("creds.json", *c.content);
            ::chmod(file.c_str(), c.mode);
        }
        if (c.mode == 0000 && ::access(file.c_str(), R_OK) == 0) continue;  // running as root
        UsageLogCapture log;
        auto r = make_file_token_source(file)->access_token();
        EXPECT_EQ(r.token.value(), c.token) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        ASSERT_FALSE(log.lines().empty()) << c.what;
        EXPECT_EQ(log.lines()[0], c.log_first) << c.what;
    }

    // A folder or a FIFO where the file should be is no credentials, not a hang.
    auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& p : {fifo, dir.path()}) {
        UsageLogCapture log;
        EXPECT_EQ(make_file_token_source(p)->access_token().error, kNoFileCredentialsEn) << p;
    }

    // Japanese too, and the file's diagnostic lines never say keychain.
    set_lang_value("ja");
    UsageLogCapture log;
    EXPECT_EQ(make_file_token_source(dir.path() / "absent")->access_token().error,
              kNoFileCredentialsJa);
    dir.write("creds.json", R"({"accessToken":"t"})");
    ::chmod((dir.path() / "creds.json").c_str(), 0600);
    make_file_token_source(dir.path() / "creds.json")->access_token();
    EXPECT_EQ(log.joined().find("keychain"), std::string::npos) << log.joined();
    EXPECT_NE(log.joined().find("credentials json keys"), std::string::npos) << log.joined();
    set_lang_value("en");
}

TEST(FileTokenSource, WarnsOncePerProcessWhenOthersCanReadTheFile) {
    TempDir dir;
    auto file = dir.write("creds.json", R"({"accessToken":"shared-secret"})");
    ::chmod(file.c_str(), 0644);
    tinkerholt::reset_mode_warning_for_testing();
    UsageLogCapture log;
    auto source = make_file_token_source(file);
    EXPECT_EQ(source->access_token().token.value(), "shared-secret");
    EXPECT_EQ(source->access_token().token.value(), "shared-secret");
    int warnings = 0;
    for (const auto& line : log.lines()) {
        if (line.find("other users") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(log.joined().find("shared-secret"), std::string::npos);
}

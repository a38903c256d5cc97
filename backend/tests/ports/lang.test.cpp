#include "ports/lang.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sys/locale.h"

using namespace tinkerholt;

namespace {

using EnvVar = test::ScopedEnv;

}  // namespace

TEST(Lang, LocaleTextToLanguage) {
    struct Case {
        std::string locale;
        const char* lang;
    } cases[] = {
        {"ja_JP", "ja"},
        {"JA_jp", "ja"},        // case-insensitive prefix
        {"  ja_JP\n", "ja"},    // tool output keeps its newline
        {"ja_JP.UTF-8", "ja"},  // environment form
        {"en_JP", "en"},        // region does not count
        {"", "en"},             // no locale at all
        {"j", "en"},            // too short to compare
        {"\xff\xfeja", "en"},   // invalid bytes are replaced, not skipped
        {"C", "en"},
    };
    for (const auto& c : cases) EXPECT_EQ(lang_from_locale(c.locale), c.lang) << c.locale;
}

TEST(Lang, DefaultsToolIsAskedForAppleLocale) {
    test::TempDir dir;
    // Answers only the expected question, and fails on purpose: the exit
    // status must not matter.
    dir.write("bin/defaults",
              "#!/bin/sh\n"
              "[ \"$*\" = \"read -g AppleLocale\" ] && printf ' ja_JP\\n'\n"
              "exit 3\n",
              true);
    {
        test::PathPrepend path((dir.path() / "bin").string());
        EXPECT_EQ(lang_from_locale(defaults_locale()), "ja");
    }
    // A tool that cannot be started gives no locale.
    EnvVar path("PATH", (dir.path() / "empty").string());
    EXPECT_EQ(defaults_locale(), "");
}

TEST(Lang, EnvironmentLocaleOrder) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt lc_all, lc_messages, lang;
        const char* expected;
    } cases[] = {
        {"ja_JP.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "ja_JP.UTF-8"},
        {"", "ja_JP.UTF-8", "en_US.UTF-8", "ja_JP.UTF-8"},  // empty counts as unset
        {std::nullopt, std::nullopt, "de_DE", "de_DE"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        EnvVar a("LC_ALL", c.lc_all), b("LC_MESSAGES", c.lc_messages), d("LANG", c.lang);
        EXPECT_EQ(env_locale(), c.expected);
    }
}

TEST(Lang, FlagAsksTheLocaleOnceEvenUnderConcurrentFirstUse) {
    std::atomic<int> asked{0};
    LangFlag flag([&] {
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("ja_JP");
    });
    std::vector<std::jthread> threads;
    std::atomic<int> ja{0};
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ja += flag.is_ja(); });
    threads.clear();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ja, 4);  // nobody saw a value before initialisation finished
}

TEST(Lang, SetAcceptsOnlyExactJa) {
    struct Case {
        const char* lang;
        bool ja;
    } cases[] = {{"ja", true}, {"en", false}, {"JA", false}, {"ja ", false}, {"", false}};
    LangFlag flag([] { return std::string("ja_JP"); });
    for (const auto& c : cases) {
        flag.set(c.ja ? "en" : "ja");  // start from the other language
        flag.set(c.lang);
        EXPECT_EQ(flag.is_ja(), c.ja) << '"' << c.lang << '"';
    }
}

TEST(Lang, SetBeforeFirstUseIsNotOverwrittenByTheLocale) {
    LangFlag flag([] { return std::string("ja_JP"); });
    flag.set("en");
    EXPECT_FALSE(flag.is_ja());
}

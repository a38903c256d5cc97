#include "sys/setting.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tinkerholt::sys {
namespace {

TEST(Setting, EnvironmentOverridesTheDefaultUnlessEmpty) {
    struct Case {
        std::optional<std::string> env;
        std::string want;
    } cases[] = {
        {"https://elsewhere.example", "https://elsewhere.example"},
        {"", "https://default.example"},
        {std::nullopt, "https://default.example"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("TH_TEST_SETTING", c.env);
        EXPECT_EQ(setting("TH_TEST_SETTING", "https://default.example"), c.want)
            << c.env.value_or("(unset)");
    }
}

TEST(Setting, XdgFolderIsAnAbsoluteVariableElseBelowHome) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<std::filesystem::path> want;
    } cases[] = {
        {"/x/state", "/home/u", "/x/state"},
        {"relative/state", "/home/u", "/home/u/.local/state"},  // not absolute: not taken
        {"", "/home/u", "/home/u/.local/state"},
        {std::nullopt, "/home/u", "/home/u/.local/state"},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"/x/state", std::nullopt, "/x/state"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv xdg("TH_TEST_XDG", c.xdg);
        test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(xdg_dir("TH_TEST_XDG", ".local/state"), c.want)
            << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
        EXPECT_EQ(home_dir().has_value(), c.home && !c.home->empty());
    }
}

}  // namespace
}  // namespace tinkerholt::sys

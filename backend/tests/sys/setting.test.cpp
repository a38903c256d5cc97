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

}  // namespace
}  // namespace tinkerholt::sys

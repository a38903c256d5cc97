#include "shell/payload.h"

#include <gtest/gtest.h>

#include <string>

namespace tinkerholt {
namespace {

// What a shell may splice into the page: one JSON value, nothing around it.
TEST(JsonPayload, OneValueAndNothingElse) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"[]", true},
        {R"([{"title":"</script><script>alert(1)</script>","n":1}])", true},
        {R"({"a":"\u2028"})", true},
        {"null", true},
        {"", false},
        {"[1] ", true},
        {"[1]]", false},
        {"[1] [2]", false},
        {"[1]; alert(1)", false},
        {"{\"a\":1", false},
        {"alert(1)", false},
        {"[\"a\xff\"]", false},
        {std::string("[\"a\0b\"]", 7), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_payload(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace tinkerholt

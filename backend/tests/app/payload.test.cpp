#include "app/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

std::vector<std::string> elements_of(std::string_view text) {
    auto spans = json_array_elements(text);
    if (!spans) return {"<not an array>"};
    std::vector<std::string> out;
    for (auto [offset, length] : *spans) out.emplace_back(text.substr(offset, length));
    return out;
}

// Brackets, commas and quotes inside strings and nested values do not split.
TEST(JsonPayload, ArrayElements) {
    struct Case {
        std::string text;
        std::vector<std::string> elements;
    } cases[] = {
        {"[]", {}},
        {" [ ] ", {}},
        {R"([{"a":"x,]}"}, [1,[2]] ,"s\"],",3])",
         {R"({"a":"x,]}"})", "[1,[2]]", R"("s\"],")", "3"}},
        {"[\n {\"b\": {}}\n]", {"{\"b\": {}}"}},
        {R"({"a":[1]})", {"<not an array>"}},
        {R"("[1]")", {"<not an array>"}},
        {"[1,2", {"<not an array>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(elements_of(c.text), c.elements) << c.text;
}

TEST(JsonPayload, ArrayPatchNamesUnchangedElementsByIndex) {
    auto patch = [](std::string_view previous, std::string_view next) {
        return json_array_patch(previous, *json_array_elements(previous), next,
                                *json_array_elements(next));
    };
    EXPECT_EQ(patch(R"([{"a":1},{"b":2}])", R"([{"b":2},{"c":3},{"a":1}])"), R"([1,{"c":3},0])");
    EXPECT_EQ(patch("[]", R"([{"a":1}])"), R"([{"a":1}])");
    EXPECT_EQ(patch(R"([{"a":1}])", "[]"), "[]");
    // A changed byte is a new element.
    EXPECT_EQ(patch(R"([{"a":1}])", R"([{"a":2}])"), R"([{"a":2}])");
    // Elements that follow each other in the old list too are one run.
    EXPECT_EQ(patch(R"([{"a":1},{"b":2},{"c":3},{"d":4}])", R"([{"a":1},{"b":2},{"c":3},{"d":4}])"),
              "[0,-3]");
    EXPECT_EQ(patch(R"([{"a":1},{"b":2},{"c":3},{"d":4}])",
                    R"([{"b":2},{"c":3},{"x":0},{"d":4},{"a":1}])"),
              R"([1,-1,{"x":0},3,0])");
    // A new number would read as an index.
    EXPECT_EQ(patch("[1]", "[1,2]"), std::nullopt);
    EXPECT_EQ(patch("[1]", "[1,-2]"), std::nullopt);
}

}  // namespace
}  // namespace tinkerholt

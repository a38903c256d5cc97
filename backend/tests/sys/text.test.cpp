#include "sys/text.h"

#include <gtest/gtest.h>

using namespace tinkerholt::sys;

TEST(Text, LossyUtf8ReplacesEachInvalidByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xE6\x97\xA5", "\xE6\x97\xA5"},  // valid 3-byte sequence kept
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                                     // stray byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut sequence at the end
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Text, TrimRemovesUnicodeSpace) {
    EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
    EXPECT_EQ(trim("\xE3\x80\x80"
                   "ja\xC2\xA0"),
              "ja");  // ideographic space, NBSP
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim_start("  a "), "a ");
}

TEST(Text, SplitOutputLines) {
    auto lines = split_output_lines("a\r\nb\n\nc");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "c");
    EXPECT_TRUE(split_output_lines("").empty());
}

TEST(Text, Utf8PrefixCountsScalarValues) {
    EXPECT_EQ(utf8_prefix("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(utf8_prefix("abc", 8), "abc");
}

TEST(Text, DecodeUtf8GivesScalarValueAndLength) {
    struct Case {
        std::string text;
        uint32_t value;
        size_t len;
    } cases[] = {
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE6\x97\xA5", 0x65E5, 3},
        {"\xF0\x9F\xA4\x96", 0x1F916, 4},
        {"\xFF", 0xFFFD, 1},          // not a lead byte
        {"\xE6\x97", 0xFFFD, 1},      // cut short
        {"\xED\xA0\x80", 0xFFFD, 1},  // surrogate
    };
    for (const auto& c : cases) {
        size_t len = 0;
        EXPECT_EQ(decode_utf8(c.text, 0, len), c.value) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
    }
}

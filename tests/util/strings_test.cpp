#include "util/strings.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QuoteTest, EscapesLikeGo) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"\x7f", "\"\\x7f\""},
        {"caf\xc3\xa9 \xe2\x9c\x85", "\"caf\xc3\xa9 \xe2\x9c\x85\""},  // printable non-ASCII kept
        {"bad\xff", "\"bad\\xff\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
    };
    for (auto& c : cases) EXPECT_EQ(util::quote(c.in), c.want) << c.in;
}

TEST(StringsTest, TrimSplitJoin) {
    EXPECT_EQ(util::trim(" \t x y \n"), "x y");
    EXPECT_EQ(util::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(util::join({"a", "b"}, ", "), "a, b");
    EXPECT_EQ(util::format("%s-%d", "x", 7), "x-7");
}

}  // namespace

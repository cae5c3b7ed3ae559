/*
 * Pins the exact output of the string helpers: quote, trim, split, join and format, decodeUtf8,
 * osReason, and percent encoding and decoding.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
    // Adjacent separators yield an empty element between them.
    EXPECT_EQ(util::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(util::join({"a", "b"}, ", "), "a, b");
    EXPECT_EQ(util::format("%s-%d", "x", 7), "x-7");
}

// decodeUtf8 returns the byte length of the sequence at the given offset and sets cp. A return of
// 0 means there is no valid sequence at that offset. The code point is compared only when the
// length is nonzero.
TEST(StringsTest, DecodeUtf8) {
    struct Case {
        const char* label;
        std::string in;
        std::size_t at;
        std::size_t length;
        char32_t cp;
    } cases[] = {
        {"ascii", "a", 0, 1, U'a'},
        {"two bytes", "\xc3\xa9", 0, 2, 0xE9},
        {"three bytes", "x\xe2\x9c\x85", 1, 3, 0x2705},
        {"four bytes", "\xf0\x9f\x9a\x80", 0, 4, 0x1F680},
        {"cut short", "\xe2\x9c", 0, 0, 0},
        {"overlong", "\xc0\xaf", 0, 0, 0},
        {"surrogate", "\xed\xa0\x80", 0, 0, 0},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0, 0},
        {"lone continuation", "\x80", 0, 0, 0},
        {"past the end", "a", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char32_t cp = 0;
        EXPECT_EQ(util::decodeUtf8(c.in, c.at, cp), c.length);
        if (c.length) {
            EXPECT_EQ(cp, c.cp);
        }
    }
    // osReason gives the lowercase text for an errno value.
    EXPECT_EQ(util::osReason(ENOENT), "no such file or directory");
}

// Letters, digits and -_.~ pass through unchanged. Every other byte, including space (%20) and a
// raw 0xFF, becomes % plus uppercase hex. Decoding accepts either hex case, and encoding then
// decoding returns the original bytes.
TEST(StringsTest, PercentEncodeAndDecode) {
    EXPECT_EQ(util::percentEncode("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(util::percentEncode("p@ss/w:rd %\xff"), "p%40ss%2Fw%3Ard%20%25%FF");
    EXPECT_EQ(util::percentDecode("p%40ss%2fw%3Ard"), "p@ss/w:rd");
    // A "%" without two hex digits after it stays as written.
    EXPECT_EQ(util::percentDecode("100%"), "100%");
    EXPECT_EQ(util::percentDecode("%4"), "%4");
    EXPECT_EQ(util::percentDecode("%zz%41"), "%zzA");
    EXPECT_EQ(util::percentDecode(util::percentEncode("any \x01 byte")), "any \x01 byte");
}

}  // namespace

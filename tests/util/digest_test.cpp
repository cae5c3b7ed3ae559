#include "util/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Published SHA-256 vectors, plus the lengths where the padding spills into
// a second block, and bytes a C string would cut short.
TEST(DigestTest, Sha256MatchesKnownVectors) {
    struct Case {
        const char* label;
        std::string in;
        const char* want;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"1000 bytes", std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
        {"NUL and high bytes", std::string("a\0b\xff", 4),
         "a37cc3026aae4d519e0b19c298fa913b4dccfdf0658cbccbb7deaa0226d5acdb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = util::sha256Hex(c.in);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

}  // namespace

// Unpadded URL-safe base64 read strictly: one spelling per byte string.

#include "core/base64url.hpp"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

// "Zg" carries 12 bits: 8 make "f" and the last 4 must be zero. "Zh" sets one of them, so it is
// refused rather than read as a second spelling of "f". Lengths 1 and 5 leave a single character
// over, whose 6 bits cannot fill a byte.
TEST(DecodeBase64url, OnlyTheCanonicalUnpaddedFormDecodes) {
    const struct {
        const char* text;
        std::expected<std::string, std::string> expected;
    } cases[] = {
        {"", std::string()},
        {"Zg", std::string("f")},
        {"Zm8", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"-_8", std::string("\xFB\xFF")},
        {"Z", std::unexpected("invalid length 1")},
        {"Zm9vY", std::unexpected("invalid length 5")},
        {"Zh", std::unexpected("non-zero trailing bits at offset 1")},
        {"Zm9", std::unexpected("non-zero trailing bits at offset 2")},
        {"Zg==", std::unexpected("invalid byte 0x3D at offset 2")},
        {"+/8", std::unexpected("invalid byte 0x2B at offset 0")},
        {"Zm 9", std::unexpected("invalid byte 0x20 at offset 2")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text), c.expected) << c.text;
}

// Here the padding is required, so "Zg" fails on its length. It is also valid only at the end: in
// "Zg=A" the "=" at offset 2 is reported as an invalid byte.
TEST(DecodeBase64url, TheStandardAlphabetTakesItsPadding) {
    const struct {
        const char* text;
        std::expected<std::string, std::string> expected;
    } cases[] = {
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"+/8=", std::string("\xFB\xFF")},
        {"Zg", std::unexpected("invalid length 2")},
        {"Zg=A", std::unexpected("invalid byte 0x3D at offset 2")},
        {"-_8=", std::unexpected("invalid byte 0x2D at offset 0")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zv::core

#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zv::core {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubsequenceOnce) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut-off sequence: one replacement
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Long ASCII runs are checked a word at a time; what follows them still counts.
        {"0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
        {"01234567\xE2\x82", "01234567\xEF\xBF\xBD"},
        {"0123456\xE2\x82\xAC" "0123456789", "0123456\xE2\x82\xAC" "0123456789"},
        {"0123456\xE2\x82" "0123456789", "0123456\xEF\xBF\xBD" "0123456789"},
        // Runs of sixty-four bytes and more are stepped over in a loop of their own.
        {std::string(64, 'a') + "\xFF" + std::string(70, 'b'),
         std::string(64, 'a') + "\xEF\xBF\xBD" + std::string(70, 'b')},
        {std::string(63, 'a') + "\xC3\xA9" + std::string(128, 'b') + "\xE2\x82",
         std::string(63, 'a') + "\xC3\xA9" + std::string(128, 'b') + "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Utf8, EncodesEveryLength) {
    std::string out;
    for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, ControlCharactersAreWrittenOutAndOtherTextKept) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string_view("\x1b[2J\x00\x7f", 6), "\\x1b[2J\\x00\\x7f"},
        {"\xC2\x85 \xC2\x9F", "\\u0085 \\u009f"},
        // U+00A0 and U+00E9 are no control characters, nor is a lone backslash.
        {"\xC2\xA0\xC3\xA9 \\n \xE2\x82\xAC", "\xC2\xA0\xC3\xA9 \\n \xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace zv::core

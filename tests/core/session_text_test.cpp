// Decoding of the session-info text and the strict number forms of its scanners.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/session_text.hpp"

namespace zv::core {
namespace {

std::string decode(std::string_view bytes) {
    return decode_session_text(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

TEST(SessionText, ByteOrderMarkDecidesTheEncoding) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"Speed\0\0\0junk"s, "Speed"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"s, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},  // no zero byte: all 32
        {"\xEF\xBB\xBFSp\xC3\xA9""ed"s, "Sp\u00e9ed"},                            // UTF-8, mark skipped
        {"\xEF\xBB\xBF\xC3("s, "\uFFFD("},                                       // malformed UTF-8
        {"\xEF\xBB\xBF\xF0\x9F\x98"s, "\uFFFD"},                                 // cut short
        {"Caf\xE9 \x80\x81"s, "Caf\u00e9 \u20ac\u0081"},                           // windows-1252
        {"\xFF\xFE\x41"s, "\uFFFD"},         // UTF-16LE, odd byte left
        {"\xFE\xFF\x4E\x2D"s, "\u4e2d"},     // UTF-16BE
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600"},     // a zero byte inside a unit does not end it
        {"\xFF\xFEO\0K\0\0\0X\0"s, "OK"},                 // the zero unit does
        {"\xFE\xFF\0O\0K\0\0\0X"s, "OK"},
        {"\xFF\xFE\x3D\xD8\0\0"s, "\uFFFD"},              // ends inside the pair
        {""s, ""},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode(bytes), text);
}

TEST(SessionText, StrictIntegers) {
    EXPECT_EQ(parse_i32("+3"), 3);
    EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(parse_i64("9999999999"), 9999999999LL);
    for (std::string_view bad : {"", "-", "+", "3a", " 3", "+-3", "2147483648", "0x10", "1.0"}) {
        EXPECT_FALSE(parse_i32(bad)) << bad;
    }
    EXPECT_EQ(parse_u32_plus("+7"), 7U);
    EXPECT_FALSE(parse_u32_plus("-7"));
}

TEST(SessionText, FloatsAndWhiteSpace) {
    EXPECT_EQ(parse_float("5.1"), 5.1);
    EXPECT_EQ(parse_float("+1e3"), 1000.0);
    EXPECT_EQ(parse_float("-.5"), -0.5);
    for (std::string_view bad : {"", ".", "e5", "1e", "inf", "nan", "0x1p3", "5.1km", "--1"}) {
        EXPECT_FALSE(parse_float(bad)) << bad;
    }
    EXPECT_EQ(trim("\u00a0\t x y \r\u3000"), "x y");
    EXPECT_EQ(split_whitespace(" 5.1\u2003km  "), (std::vector<std::string_view>{"5.1", "km"}));
}

}  // namespace
}  // namespace zv::core

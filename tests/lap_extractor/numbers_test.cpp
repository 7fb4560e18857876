// In-process checks of the number, JSON and channel-name rules.

#include "ibt_file.hpp"
#include "json.hpp"
#include "numbers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

namespace zv::lap_extractor {
namespace {

// Both tables fix the accepted grammar: an optional single sign, then ASCII decimal digits and
// nothing else. The limit is on the value, not on the digit count, so the 22-character text ending
// in 12 parses to 12 while the ten digits of 2147483648 are refused.
TEST(LapNumber, AcceptsSignedDecimalInt32Only) {
    const std::vector<std::pair<std::string, std::int32_t>> valid = {
        {"3", 3}, {"+3", 3}, {"03", 3}, {"-7", -7}, {"-0", 0}, {"0000000000000000000012", 12},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& [text, number] : valid) {
        const auto parsed = parse_lap_number(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, number) << text;
    }
    // The last entry is the UTF-8 form of a full-width 3, which must not count as a digit. The
    // expected message is built with in_quotes, so a change to the quoting rule moves both sides
    // together.
    for (const std::string text : {"", "+", "-", " 3", "3 ", "3a", "abc", "+-3", "0x3", "3.0",
                                   "2147483648", "-2147483649", "99999999999", "\xEF\xBC\x93"}) {
        const auto parsed = parse_lap_number(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().message, "invalid lap number " + in_quotes(text));
    }
}

TEST(Quoted, KeepsErrorLinesOnOneLine) {
    EXPECT_EQ(in_quotes("a\"b\\c\nd\x1f\x7f"), "\"a\\\"b\\\\c\\nd\\u001f\x7f\"");
}

TEST(Rounding, HalvesAwayFromZeroThenSaturate) {
    EXPECT_EQ(round_to<std::int16_t>(2.5f), 3);
    EXPECT_EQ(round_to<std::int16_t>(-2.5f), -3);
    // Shows the order of the two steps: 32767.5 first rounds away from zero to 32768, which no
    // longer fits in 16 bits, and is then clamped to 32767.
    EXPECT_EQ(round_to<std::int16_t>(32767.5f), 32767);
    EXPECT_EQ(round_to<std::int16_t>(-40000.0f), -32768);
    // NaN has no nearest integer and no side to saturate towards, so the agreed result is 0.
    EXPECT_EQ(round_to<std::int16_t>(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(round_to<std::int16_t>(std::numeric_limits<float>::infinity()), 32767);
    EXPECT_EQ(round_to<std::int32_t>(3e9f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(round_to<std::int32_t>(-1e300), std::numeric_limits<std::int32_t>::min());
    // Millisecond fields truncate rather than round.
    EXPECT_EQ(saturating_cast<std::uint32_t>(1999.999), 1999u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(-0.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(5e9), 4294967295u);
    // A sample count beyond 32 bits saturates instead of wrapping to a small number.
    EXPECT_EQ(saturate_u32((std::uint64_t{1} << 32) + 5), 4294967295u);
    EXPECT_EQ(saturate_u32(390), 390u);
}

// Integral values get ".0" so that they still read as floats, and NaN and the infinities become
// null because JSON has no number for them.
TEST(JsonFloat, ShortestRoundTripWithFractionOrExponent) {
    // Floats are widened to double before printing, so 45.67f shows the digits of its stored value
    // and not "45.67". The expected texts fit a choice of the shorter notation: 1e20 prints with
    // an exponent, while the widened 1e20f needs 22 characters that way and 21 in fixed form, so
    // it stays fixed.
    const std::vector<std::pair<double, std::string>> cases = {
        {static_cast<double>(round_hundredths(45.67f)), "45.66999816894531"},
        {2.5, "2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {120.0, "120.0"},
        {1e20, "1e+20"},
        {1e-7, "1e-07"},
        {static_cast<double>(1e28f), "9.99999944211969e+27"},
        {static_cast<double>(1e20f), "100000002004087734272.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json_float(value), text) << value;
    }
}

// Byte order puts "Zed" (0x5A) before "alpha" (0x61) and the key starting with 0xC3 after "zeta".
// Nested objects are sorted too: inner is built as b, a and written as a, b.
TEST(JsonWriter, CompactWithKeysInByteOrder) {
    const JsonObject inner{{"b", 1}, {"a", JsonValue::Float{1.0}}};
    const JsonObject object{
        {"zeta", JsonArray{}},   {"Zed", "q\"\\\n\x01"}, {"alpha", inner},
        {"\xC3\xA9", true},      {"lapNumber", -3},      {"lapTimeMs", JsonValue{}},
        {"raw", JsonValue::Raw{"[1,2]"}},
    };
    EXPECT_EQ(to_json(object),
              R"({"Zed":"q\"\\\n\u0001","alpha":{"a":1.0,"b":1},"lapNumber":-3,)"
              R"("lapTimeMs":null,"raw":[1,2],"zeta":[],")"
              "\xC3\xA9"
              R"(":true})");
}

// Builds a fixed 32-byte field: short names are padded with NULs, longer input is cut at 32, and
// exactly 32 bytes leave no terminator.
std::array<std::byte, 32> name_field(std::string_view bytes) {
    std::array<std::byte, 32> field{};
    std::memcpy(field.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 32));
    return field;
}

TEST(ChannelName, DecodesTrimsAndComparesExactly) {
    using namespace std::string_view_literals;
    // The sv suffix keeps embedded NULs in the length; as plain C strings the UTF-16 rows would
    // end at their first zero byte. A leading byte order mark picks the decoding, and without one
    // the bytes are read as Windows-1252. In the wrong-order row, S followed by 0 reads as U+5300,
    // so nothing matches.
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"Speed"sv, true},
        {"speed"sv, false},
        {"Speedo"sv, false},
        {" \t Speed \r\n"sv, true},
        {"\xA0Speed\xA0"sv, true},  // Windows-1252 no-break space is white space
        {"Speed\x85"sv, false},     // ... but 0x85 is an ellipsis there, not NEL
        {"Speed\0\0 "sv, false},    // only trailing NULs go; a NUL inside stays
        {"\xEF\xBB\xBFSpeed\xE2\x80\x83"sv, true},  // UTF-8 mark, trailing em space
        {"\xEF\xBB\xBF\xC2\x85Speed"sv, true},      // UTF-8 NEL is white space
        {"\xEF\xBB\xBF\xC0\xA0Speed"sv, false},     // overlong space is not
        {"\xEF\xBB\xBFSp\xFF\xFE" "eed"sv, false},  // invalid UTF-8 bytes
        {"\xFF\xFES\0p\0e\0e\0d\0"sv, true},
        {"\xFE\xFF\0S\0p\0e\0e\0d\x30\x00"sv, true},  // ideographic space trimmed
        {"\xFF\xFES\0p\0e\0e\0d\0\x00\xD8"sv, false},  // lone surrogate
        {"\xFE\xFFS\0p\0e\0e\0d\0"sv, false},          // wrong byte order
    };
    for (const auto& [bytes, matches] : cases) {
        const auto field = name_field(bytes);
        EXPECT_EQ(name_matches(field, "Speed"), matches) << testing::PrintToString(bytes);
    }
    EXPECT_TRUE(name_matches(name_field("SteeringWheelAngle"), "SteeringWheelAngle"));
    // A name that fills all 32 bytes has no NUL after it, so the field's end must bound the name.
    EXPECT_TRUE(name_matches(name_field(std::string(32, 'x')), std::string(32, 'x')));
}

}  // namespace
}  // namespace zv::lap_extractor

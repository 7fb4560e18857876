// Text fields of .ibt files, the strict number forms of the session-info
// scanners, and typed reads of one sample record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ibt/internal/layout.hpp"
#include "ibt/scan.hpp"
#include "ibt/internal/text.hpp"
#include "ibt/internal/var_table.hpp"

namespace zv::ibt {
namespace {

std::string decode(std::string_view bytes) {
    return decode_ibt_text(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

TEST(IbtText, ByteOrderMarkDecidesTheEncoding) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"Speed\0\0\0junk"s, "Speed"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"s, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},  // no zero byte: all 32
        {"\xEF\xBB\xBFSp\xC3\xA9""ed"s, "Sp\u00e9ed"},                            // UTF-8, mark skipped
        {"\xEF\xBB\xBF\xC3("s, "\uFFFD("},                                       // malformed UTF-8
        {"\xEF\xBB\xBF\xF0\x9F\x98"s, "\uFFFD"},                                 // cut short
        {"Caf\xE9 \x80\x81"s, "Caf\u00e9 \u20ac\u0081"},                           // windows-1252
        {"\xFF\xFE\x41"s, "\uFFFD"},         // UTF-16LE, cut at its first zero byte, odd byte left
        {"\xFE\xFF\x4E\x2D"s, "\u4e2d"},     // UTF-16BE
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\uFFFD"},  // cut inside the pair
        {""s, ""},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode(bytes), text);
}

TEST(IbtScan, StrictIntegers) {
    EXPECT_EQ(parse_i32("+3"), 3);
    EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(parse_i64("9999999999"), 9999999999LL);
    for (std::string_view bad : {"", "-", "+", "3a", " 3", "+-3", "2147483648", "0x10", "1.0"}) {
        EXPECT_FALSE(parse_i32(bad)) << bad;
    }
    EXPECT_EQ(parse_u32_plus("+7"), 7U);
    EXPECT_FALSE(parse_u32_plus("-7"));
}

TEST(IbtScan, FloatsAndWhiteSpace) {
    EXPECT_EQ(parse_float("5.1"), 5.1);
    EXPECT_EQ(parse_float("+1e3"), 1000.0);
    EXPECT_EQ(parse_float("-.5"), -0.5);
    for (std::string_view bad : {"", ".", "e5", "1e", "inf", "nan", "0x1p3", "5.1km", "--1"}) {
        EXPECT_FALSE(parse_float(bad)) << bad;
    }
    EXPECT_EQ(trim("\u00a0\t x y \r\u3000"), "x y");
    EXPECT_EQ(split_whitespace(" 5.1\u2003km  "), (std::vector<std::string_view>{"5.1", "km"}));
}

TEST(IbtLayout, SessionStartIsDatedOnlyFrom2008To2100) {
    EXPECT_FALSE(header_session_start(0));
    EXPECT_FALSE(header_session_start(-5));
    EXPECT_FALSE(header_session_start(1199145599));  // 2007-12-31T23:59:59Z
    EXPECT_EQ(header_session_start(1199145600)->time_since_epoch().count(), 1199145600);
    EXPECT_TRUE(header_session_start(4133980799));  // 2100-12-31T23:59:59Z
    EXPECT_FALSE(header_session_start(4133980800));
    EXPECT_FALSE(header_session_start(std::numeric_limits<std::int64_t>::max()));
}

// ---- record reads -------------------------------------------------------------------

class RowTest : public ::testing::Test {
protected:
    void add(std::string name, IbtVarType type, std::int32_t offset, std::int32_t count = 1) {
        vars_.insert(IbtVar{std::move(name), "", "", static_cast<std::int32_t>(type), offset, count});
    }
    template <class T>
    void put(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    IbtRow row() const { return IbtRow(bytes_, vars_); }

    IbtVarTable vars_;
    std::vector<std::byte> bytes_ = std::vector<std::byte>(32);
};

TEST_F(RowTest, EachReaderTakesOnlyItsTypes) {
    add("C", IbtVarType::Char, 0);
    add("B", IbtVarType::Bool, 1);
    add("I", IbtVarType::Int, 4);
    add("BF", IbtVarType::Bitfield, 8);
    add("F", IbtVarType::Float, 12);
    add("D", IbtVarType::Double, 16);
    put<std::uint8_t>(0, 7);
    put<std::uint8_t>(1, 2);
    put<std::int32_t>(4, -3);
    put<std::int32_t>(8, 0x40);
    put<float>(12, 2.75F);
    put<double>(16, 1.0e300);
    const IbtRow r = row();

    EXPECT_FALSE(r.read_var_f32("C"));
    EXPECT_FALSE(r.read_var_f32("BF"));
    EXPECT_EQ(r.read_var_f32("I"), -3.0F);
    EXPECT_EQ(r.read_var_f32("D"), std::numeric_limits<float>::infinity());  // rounded to float
    EXPECT_FALSE(r.read_var_f64("I"));
    EXPECT_EQ(r.read_var_f64("F"), 2.75);
    EXPECT_EQ(r.read_var_i32("BF"), 0x40);
    EXPECT_EQ(r.read_var_i32("F"), 2);
    EXPECT_FALSE(r.read_var_i32("D"));
    EXPECT_EQ(r.read_var_bool("B"), true);
    EXPECT_EQ(r.read_var_bool("I"), true);
    EXPECT_FALSE(r.read_var_bool("F"));
    EXPECT_FALSE(r.read_var_f32("Missing"));
}

TEST_F(RowTest, FloatToIntegerSaturatesAndNaNGivesZero) {
    add("F", IbtVarType::Float, 0);
    const std::pair<float, std::int32_t> cases[] = {
        {3.9e9F, 2147483647}, {-3.9e9F, -2147483647 - 1}, {-2.9F, -2}, {std::nanf(""), 0},
        {std::numeric_limits<float>::infinity(), 2147483647},
    };
    for (const auto& [value, expected] : cases) {
        put<float>(0, value);
        EXPECT_EQ(row().read_var_i32("F"), expected) << value;
    }
}

TEST_F(RowTest, ValuesOutsideTheRecordReadAsAbsent) {
    add("Edge", IbtVarType::Double, 24);  // 24 + 8 = 32: fits exactly
    add("Past", IbtVarType::Float, 29);
    add("Negative", IbtVarType::Int, -4);
    add("Far", IbtVarType::Bool, std::numeric_limits<std::int32_t>::max());
    EXPECT_TRUE(row().read_var_f64("Edge"));
    EXPECT_FALSE(row().read_var_f32("Past"));
    EXPECT_FALSE(row().read_var_i32("Negative"));
    EXPECT_FALSE(row().read_var_bool("Far"));
}

TEST_F(RowTest, LaterHeaderOfTheSameNameWinsAndTypeChecksAreExact) {
    add("Speed", IbtVarType::Float, 0);
    add("Speed", IbtVarType::Int, 4);
    put<float>(0, 1.5F);
    put<std::int32_t>(4, 9);
    EXPECT_EQ(vars_.size(), 1U);
    EXPECT_EQ(row().read_var_f32("Speed"), 9.0F);
    EXPECT_TRUE(vars_.var_has_type("Speed", IbtVarType::Int));
    EXPECT_FALSE(vars_.var_has_type("Speed", IbtVarType::Float));
    add("Arr", IbtVarType::Float, 0, 4);
    add("Neg", IbtVarType::Float, -1);
    EXPECT_FALSE(vars_.var_has_type("Arr", IbtVarType::Float));
    EXPECT_FALSE(vars_.var_has_type("Neg", IbtVarType::Float));
    EXPECT_EQ(row().read_var_f32("Arr"), 1.5F);  // first element only
}

}  // namespace
}  // namespace zv::ibt

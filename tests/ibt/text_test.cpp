// The .ibt header's session start and typed reads of one sample record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ibt/internal/layout.hpp"
#include "ibt/internal/var_table.hpp"

namespace zv::ibt {
namespace {

// Both limits are tested a second to each side: 1199145600 is the first second of 2008 and is
// accepted, 4133980800 is the first of 2101 and is refused. The largest 64-bit value must be
// refused too, not wrapped into range.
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
    // The type goes in as its plain number, and a count above 1 makes the variable an array.
    void add(std::string name, IbtVarType type, std::int32_t offset, std::int32_t count = 1) {
        vars_.insert(IbtVar{std::move(name), "", "", static_cast<std::int32_t>(type), offset, count});
    }
    template <class T>
    void put(std::size_t offset, T value) {
        // Copies bytes because an offset need not be aligned for T. The caller keeps offset plus
        // size within the 32 bytes.
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    // Built anew on each call, after whatever add and put have done so far.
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
    // 2 rather than 1, so the read below shows that any nonzero byte counts as true.
    put<std::uint8_t>(1, 2);
    put<std::int32_t>(4, -3);
    put<std::int32_t>(8, 0x40);
    put<float>(12, 2.75F);
    put<double>(16, 1.0e300);
    const IbtRow r = row();

    EXPECT_FALSE(r.read_var_f32("C"));
    EXPECT_FALSE(r.read_var_f32("BF"));
    EXPECT_EQ(r.read_var_f32("I"), -3.0F);
    // 1e300 is beyond the float range, but the value is present, so it reads as infinity and not
    // as absent.
    EXPECT_EQ(r.read_var_f32("D"), std::numeric_limits<float>::infinity());  // rounded to float
    // Stricter than the float reader, which took the same Int above.
    EXPECT_FALSE(r.read_var_f64("I"));
    EXPECT_EQ(r.read_var_f64("F"), 2.75);
    EXPECT_EQ(r.read_var_i32("BF"), 0x40);
    // 2.75 is cut toward zero, not rounded to 3.
    EXPECT_EQ(r.read_var_i32("F"), 2);
    EXPECT_FALSE(r.read_var_i32("D"));
    EXPECT_EQ(r.read_var_bool("B"), true);
    EXPECT_EQ(r.read_var_bool("I"), true);
    EXPECT_FALSE(r.read_var_bool("F"));
    EXPECT_FALSE(r.read_var_f32("Missing"));
}

TEST_F(RowTest, FloatToIntegerSaturatesAndNaNGivesZero) {
    add("F", IbtVarType::Float, 0);
    // Casting a float outside the int32 range, or NaN, is undefined in C++, so the reader has to
    // settle these before it converts. -2.9 gives -2, which rules out rounding down.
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
    // 29 + 4 = 33, one byte past the end.
    add("Past", IbtVarType::Float, 29);
    add("Negative", IbtVarType::Int, -4);
    // Adding even one byte to this offset overflows 32 bits, so the bounds check must not be done
    // in that width.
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
    // The Int at offset 4 is read; had the first entry survived, this would be 1.5.
    EXPECT_EQ(row().read_var_f32("Speed"), 9.0F);
    EXPECT_TRUE(vars_.var_has_type("Speed", IbtVarType::Int));
    EXPECT_FALSE(vars_.var_has_type("Speed", IbtVarType::Float));
    // An array fails the exact type check even for its own type, yet the reader below still takes
    // its first element, the 1.5 put at offset 0.
    add("Arr", IbtVarType::Float, 0, 4);
    // A negative offset fails the type check as well, although type and count match.
    add("Neg", IbtVarType::Float, -1);
    EXPECT_FALSE(vars_.var_has_type("Arr", IbtVarType::Float));
    EXPECT_FALSE(vars_.var_has_type("Neg", IbtVarType::Float));
    EXPECT_EQ(row().read_var_f32("Arr"), 1.5F);  // first element only
}

}  // namespace
}  // namespace zv::ibt

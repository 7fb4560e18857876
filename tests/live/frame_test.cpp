/*
 * Pins how ChannelCheck packs a reading into one 64-bit word and what the initial frames of both
 * simulators hold.
 */
#include "live/frame.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace zv::live {
namespace {

TEST(ChannelCheck, PacksStateIssueAndValueIntoOneWord) {
    const auto invalid = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 2.5f);
    // State and issue share the low 16 bits and the value fills the high 32, so a derived 7 is 7
    // shifted left by 32, plus 1.
    EXPECT_EQ(invalid.word() & 0xFFFF, 0x0402u);
    EXPECT_EQ(invalid.f32(), 2.5f);  // kept for logging
    EXPECT_FALSE(invalid.is_usable());

    const auto derived = ChannelCheck::derived_u32(7);
    EXPECT_TRUE(derived.is_usable());
    EXPECT_FALSE(derived.is_valid());
    EXPECT_EQ(derived.word(), (std::uint64_t{7} << 32) | 1);

    EXPECT_EQ(ChannelCheck::valid_i32(-3).i32(), -3);
    EXPECT_EQ(ChannelCheck{}.issue(), ChannelIssue::not_published);
    EXPECT_FALSE(ChannelCheck{}.is_usable());
}

TEST(ChannelCheck, ValidNegativeZeroIsStoredAsPositiveZero) {
    // The two zeros differ in their sign bit, which would make two different words.
    EXPECT_EQ(ChannelCheck::valid_f32(-0.0f), ChannelCheck::valid_f32(0.0f));
    // Needed besides the comparison above, since as floats -0.0 and 0.0 are equal.
    EXPECT_FALSE(std::signbit(ChannelCheck::valid_f32(-0.0f).f32()));
}

TEST(InitialFrames, CarryTheirSimulatorAndDefaultAdapter) {
    const auto ir = new_iracing_frame();
    EXPECT_EQ(ir.simulator(), SimulatorKind::iracing);
    EXPECT_EQ(ir.adapter.id, "iracing-sdk-v2");
    EXPECT_EQ(ir.adapter.layout_version, "2");
    EXPECT_FALSE(ir.identity);

    const auto lmu = new_lmu_frame();
    EXPECT_EQ(lmu.simulator(), SimulatorKind::lmu);
    EXPECT_EQ(lmu.adapter.id, "lmu-native-unverified");
    EXPECT_FALSE(lmu.adapter.layout_version);
    EXPECT_EQ(lmu.published_stamp_us, 0u);
}

}  // namespace
}  // namespace zv::live

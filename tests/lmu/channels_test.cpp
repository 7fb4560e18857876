/*
 * Checks two ways of putting sampled rows on a time line. align_to_master_clock stretches or thins
 * a channel to the clock's tick count by row index, while lap_distance_trace keeps its rows and
 * gives each a time between the first and last tick.
 */
#include "lmu/internal/channels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::lmu {
namespace {

TEST(LmuChannelAlignment, SpreadsRowsOverTheMasterClockByIndex) {
    std::vector<double> half(50);
    // Squares make every gap different, so interpolating between the wrong rows would show. Tick 1
    // of 100 over 50 rows falls at row 0.5.
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<double>(i * i);
    const auto up = align_to_master_clock(half, 100);
    ASSERT_EQ(up.size(), 100U);
    EXPECT_EQ(up[0], half[0]);
    EXPECT_EQ(up[1], half[0] + (half[1] - half[0]) * 0.5);
    EXPECT_EQ(up[3], half[1] + (half[2] - half[1]) * 0.5);
    EXPECT_EQ(up[98], half[49]);
    // Tick 99 falls at row 49.5, beyond the last row, so it holds that row's value.
    EXPECT_EQ(up[99], half[49]);

    std::vector<double> twice(200);
    for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = static_cast<double>(i) * 0.5;
    const auto down = align_to_master_clock(twice, 100);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(down[i], twice[2 * i]) << i;

    EXPECT_THAT(align_to_master_clock(std::vector<double>{7.0}, 3), ::testing::ElementsAre(7.0, 7.0, 7.0));
    EXPECT_THAT(align_to_master_clock(std::vector<double>{1.0, 2.0}, 2), ::testing::ElementsAre(1.0, 2.0));
}

TEST(LmuChannelAlignment, NativeDistanceRowsAreSpreadFromFirstToLastTick) {
    const std::vector<double> metres = {0.0, 10.0, 20.0, 30.0, 40.0};
    const auto rows = lap_distance_trace(metres, 100.0, 102.0);
    // Five rows over 2 s are 0.5 s apart.
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows[0].ts, 100.0);
    EXPECT_EQ(rows[2].ts, 101.0);
    EXPECT_EQ(rows[4].ts, 102.0);
    EXPECT_EQ(rows[3].metres, 30.0);
    // One row, or a clock that does not advance: every row at the first tick.
    EXPECT_EQ(lap_distance_trace(std::vector<double>{5.0}, 100.0, 102.0)[0].ts, 100.0);
    EXPECT_EQ(lap_distance_trace(metres, 100.0, 100.0)[4].ts, 100.0);
}

}  // namespace
}  // namespace zv::lmu

// Live sector times from the simulator's split points: where the sectors
// start, and the timer's times at the line, void after a gap.

#include "kernel/lap/sector_timer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace zv::kernel {
namespace {

// Starts come back as a list that begins at 0.0, added unless the split points already begin
// there. The points must rise strictly and stay below 1.0, so a repeated 0.5, a 1.0, a NaN and an
// empty list give no boundaries.
TEST(SectorTimer, SectorBoundaries) {
    struct Case {
        std::vector<double> split;
        std::optional<std::vector<double>> boundaries;
    };
    const std::vector<Case> cases = {
        {{0.3, 0.6}, std::vector<double>{0.0, 0.3, 0.6}},
        {{0.0, 0.5}, std::vector<double>{0.0, 0.5}},
        {{0.5, 0.5}, std::nullopt},
        {{0.2, 1.0}, std::nullopt},
        {{0.2, std::numeric_limits<double>::quiet_NaN()}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sector_boundaries(c.split, 65), c.boundaries);
    std::vector<double> many;
    for (int i = 1; i <= 65; ++i) many.push_back(i / 100.0);
    // The 65 points rise from 0.01 to 0.65, and the added 0.0 would make 66 starts, one more than
    // the 65 passed in.
    EXPECT_FALSE(sector_boundaries(many, 65));
}

TEST(SectorTimer, SectorStartsOfTheSplitPoints) {
    using Starts = std::optional<std::vector<double>>;
    struct Case {
        Starts split_points;
        Starts starts;
    };
    const Case cases[] = {
        {std::vector{0.3, 0.6}, std::vector{0.0, 0.3, 0.6}},
        {std::vector{0.0, 0.5}, std::vector{0.0, 0.5}},
        {std::vector{0.5, 0.5}, std::nullopt},
        {std::vector{0.2, 1.0}, std::nullopt},
        {std::vector<double>{}, std::nullopt},
        {std::nullopt, std::nullopt},
        {std::vector<double>(65, 0.5), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sector_start_fractions(c.split_points), c.starts);
}

TEST(SectorTimer, AGapOrABackwardStepVoidsTheLapAndUnpassedEndsAreInvalid) {
    SectorTimer timer;
    // The setter reports whether the boundaries changed, so repeating the same list returns false.
    ASSERT_TRUE(set_sector_boundaries(timer, std::vector{0.0, 0.5}));
    EXPECT_FALSE(set_sector_boundaries(timer, std::vector{0.0, 0.5}));
    restart_sector_timer(timer, 10.0);
    advance_sector_timer(timer, 0.4, 10.4, false, false);
    advance_sector_timer(timer, 0.39, 10.5, false, false);  // a small step back is ignored
    // Halfway from 0.4 at 10.4 s to 0.6 at 10.6 s gives 10.5 s. Had the ignored 0.39 at 10.5 s
    // been the base, the crossing would fall near 10.552 s and the sectors would not be 500 ms
    // each.
    advance_sector_timer(timer, 0.6, 10.6, false, false);   // passes 0.5 at 10.5
    EXPECT_EQ(sector_times_at_line(timer, 11.0),
              (std::optional<std::vector<SectorTime>>{{{true, 500}, {true, 500}}}));

    restart_sector_timer(timer, std::nullopt);  // not started at the line: the first sector has no start
    advance_sector_timer(timer, 0.2, 20.0, false, false);
    // The crossing of 0.5 is three quarters of the way from 20.0 s to 20.4 s, at 20.3 s, so the
    // second sector still gets 20.8 - 20.3 = 500 ms.
    advance_sector_timer(timer, 0.6, 20.4, false, false);
    EXPECT_EQ(sector_times_at_line(timer, 20.8), (std::optional<std::vector<SectorTime>>{{{false, 0}, {true, 500}}}));

    restart_sector_timer(timer, 30.0);
    advance_sector_timer(timer, 0.1, 30.1, false, false);
    advance_sector_timer(timer, 0.2, 30.7, false, false);  // 0.6 s after the last frame
    // The gap voids both sectors, including the first, although the lap had a start time.
    EXPECT_EQ(sector_times_at_line(timer, 31.0), (std::optional<std::vector<SectorTime>>{{{}, {}}}));

    // Dropping the boundaries counts as a change too, and after it there is no list of times at
    // all, rather than a list of invalid ones.
    EXPECT_TRUE(set_sector_boundaries(timer, std::nullopt));
    EXPECT_FALSE(sector_times_at_line(timer, 40.0).has_value());
}

}  // namespace
}  // namespace zv::kernel

// Live sector times from the simulator's split points: the lap recorder's
// closed laps carry one time per sector, a change of the split points or a
// lap through the pit lane voids them, and the running programme learns the
// sector starts and keeps its session laps with their sectors.

#include "kernel/sector_timer.hpp"

#include <gtest/gtest.h>

#include "kernel/kernel_step.hpp"
#include "kernel/program_engine_step.hpp"
#include "support/frame_replay.hpp"

namespace zv::kernel {
namespace {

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
    ASSERT_TRUE(set_sector_boundaries(timer, std::vector{0.0, 0.5}));
    EXPECT_FALSE(set_sector_boundaries(timer, std::vector{0.0, 0.5}));
    restart_sector_timer(timer, 10.0);
    advance_sector_timer(timer, 0.4, 10.4, false, false);
    advance_sector_timer(timer, 0.39, 10.5, false, false);  // a small step back is ignored
    advance_sector_timer(timer, 0.6, 10.6, false, false);   // passes 0.5 at 10.5
    EXPECT_EQ(sector_times_at_line(timer, 11.0),
              (std::optional<std::vector<SectorTime>>{{{true, 500}, {true, 500}}}));

    restart_sector_timer(timer, std::nullopt);  // not started at the line: the first sector has no start
    advance_sector_timer(timer, 0.2, 20.0, false, false);
    advance_sector_timer(timer, 0.6, 20.4, false, false);
    EXPECT_EQ(sector_times_at_line(timer, 20.8), (std::optional<std::vector<SectorTime>>{{{false, 0}, {true, 500}}}));

    restart_sector_timer(timer, 30.0);
    advance_sector_timer(timer, 0.1, 30.1, false, false);
    advance_sector_timer(timer, 0.2, 30.7, false, false);  // 0.6 s after the last frame
    EXPECT_EQ(sector_times_at_line(timer, 31.0), (std::optional<std::vector<SectorTime>>{{{}, {}}}));

    EXPECT_TRUE(set_sector_boundaries(timer, std::nullopt));
    EXPECT_FALSE(sector_times_at_line(timer, 40.0).has_value());
}

program::PlannedStint clean_laps_stint() {
    return program::PlannedStint{.index = 1, .id = "s1", .label = "Stint",
                                 .primary = {"p1", "Laps", program::LapsV1{{.min_laps = 9}}}};
}

ProgrammeRunState clean_laps_programme() {
    auto engine = program::build_programme_engine(program::ProgrammeActivation{
        .activation_id = "act",
        .car_key = "iracing:car:1",
        .plan = program::ProgramPlan{.origin = program::PresetOrigin{"p"},
                                     .title = "T",
                                     .session_type = program::PracticeType::fp1,
                                     .stints = {clean_laps_stint()}}});
    EXPECT_TRUE(engine.has_value());
    return programme_run_state(std::move(*engine));
}

TEST(SectorTimer, ReplayedLapsCarryTheirSectorsIntoTheProgrammesSessionLaps) {
    KernelState kernel = *KernelState::build(64);
    test::FrameReplay replay({.frames_per_lap = 120});  // two seconds a lap
    auto quarters = std::make_shared<const std::vector<double>>(std::vector{0.25, 0.5, 0.75});
    std::vector<ClosedLapRecord> published;
    const auto frames = [&](int count, bool in_pit, std::shared_ptr<const std::vector<double>> split_points) {
        for (int i = 0; i < count; ++i) {
            step_analysis_kernel(kernel, replay.next([&](live::LiveFrame& f) {
                f.on_pit_road = in_pit;
                f.sector_split_points = split_points;
            }));
            for (const ClosedLapRecord& lap : kernel.frame_analysis.published) published.push_back(lap);
        }
    };
    replace_programme_run(kernel, clean_laps_programme());
    frames(60, true, quarters);
    EXPECT_EQ(kernel.programme->engine.sector_fractions, (std::vector{0.0, 0.25, 0.5, 0.75}));
    frames(60 + 3 * 120 + 10, false, quarters);  // the out lap, then three laps from the line

    const std::vector<SectorTime> quarter_laps(4, SectorTime{true, 500});
    ASSERT_GE(published.size(), 4u);
    EXPECT_NE(published[0].sector_times, quarter_laps);  // the out lap began in the pit lane
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(published[i].sector_times, quarter_laps) << i;
    const program::ProgrammeEngine& engine = kernel.programme->engine;
    ASSERT_EQ(engine.live_laps.size(), 3u);
    EXPECT_EQ(engine.live_laps.back().sector_ms, (std::vector<std::uint32_t>(4, 500)));
    ASSERT_TRUE(engine.own_population.winners.has_value());
    EXPECT_EQ(engine.own_population.ideal_ms, 2000u);

    // New split points void the lap they change in; a programme installed now learns them.
    auto thirds = std::make_shared<const std::vector<double>>(std::vector{1.0 / 3, 2.0 / 3});
    published.clear();
    frames(110, false, thirds);
    frames(130, false, thirds);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].sector_times, (std::vector<SectorTime>(3)));
    EXPECT_TRUE(std::ranges::all_of(*published[1].sector_times, [](const SectorTime& t) { return t.valid; }));
    EXPECT_EQ(kernel.programme->engine.sector_fractions, (std::vector{0.0, 1.0 / 3, 2.0 / 3}));
    replace_programme_run(kernel, clean_laps_programme());
    EXPECT_EQ(kernel.programme->engine.sector_fractions, (std::vector{0.0, 1.0 / 3, 2.0 / 3}));

    frames(10, false, nullptr);  // no split points: no sector timing
    EXPECT_FALSE(kernel.programme->engine.sector_fractions.has_value());
}

}  // namespace
}  // namespace zv::kernel

#include "lmu/internal/laps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.hpp"

namespace zv::lmu {
namespace {

using telemetry::LapSample;

// Laps driven at an even pace on the 100 Hz clock of a 500 m track (shortest
// plausible lap 5 s): a "Lap" row at each lap's first tick and one more where
// the last lap ends, samples and native distance rows at every tick, each lap
// timed by the game at its end.
struct Session {
    double length = 500.0;
    std::vector<double> clock;
    std::vector<LapSample> samples;
    std::vector<IntEvent> laps;
    std::vector<LapTimeEvent> lap_times;
    std::vector<DistanceRow> native;

    // The tail after the last row drives from the line to `tail_reach` of the lap.
    explicit Session(const std::vector<std::size_t>& ticks_per_lap, std::size_t tail = 60, double tail_reach = 0.5) {
        std::size_t tick = 0;
        const auto add_tick = [&](double fraction) {
            const double t = 100.0 + static_cast<double>(tick++) / 100.0;
            clock.push_back(t);
            LapSample s;
            s.session_time = t - 100.0;
            s.lap_dist_pct = static_cast<float>(fraction);
            samples.push_back(s);
            native.push_back({t, fraction * length});
        };
        std::int32_t number = 1;
        for (std::size_t n : ticks_per_lap) {
            laps.push_back({100.0 + static_cast<double>(tick) / 100.0, number++});
            for (std::size_t i = 0; i < n; ++i) add_tick(static_cast<double>(i) / static_cast<double>(n));
            lap_times.push_back({100.0 + static_cast<double>(tick) / 100.0, static_cast<double>(n) / 100.0});
        }
        laps.push_back({100.0 + static_cast<double>(tick) / 100.0, number});
        for (std::size_t i = 0; i < tail; ++i) {
            add_tick(tail_reach * static_cast<double>(i) / static_cast<double>(tail));
        }
    }

    LmuLapSplit split(bool confirmed = true) const {
        return split_lmu_laps(samples, laps, lap_times, clock, confirmed, native, length);
    }
    double lap_end(std::size_t k) const { return laps[k + 1].ts; }
};

TEST(LmuLapRules, MinimumPlausibleLapTimeFollowsTrackLength) {
    EXPECT_EQ(min_plausible_lap_ms(600.0), 5'000U);
    EXPECT_EQ(min_plausible_lap_ms(13'626.0), 113'550U);
    EXPECT_EQ(min_plausible_lap_ms(100.0), 5'000U);
    for (double bad : {0.0, -5.0, std::nan(""), HUGE_VAL}) EXPECT_EQ(min_plausible_lap_ms(bad), 5'000U) << bad;
}

TEST(LmuLapRules, ChannelCheckNamesWhatIsMissing) {
    struct Case {
        bool lap;
        bool lap_time;
        std::size_t rows;
        std::optional<telemetry::TelemetryParseError> error;
    };
    const Case cases[] = {
        {true, true, 0, telemetry::NoValidLaps{}},
        {true, false, 0, telemetry::NoValidLaps{}},
        {true, true, 1, std::nullopt},
        {true, false, 1, telemetry::NoValidLaps{}},
        {true, false, 2, telemetry::RequiredChannelMissing{"Lap Time"}},
        {false, false, 0, telemetry::NoValidLaps{}},
        {false, true, 0, telemetry::RequiredChannelMissing{"Lap"}},
    };
    for (const Case& c : cases) {
        const auto checked = check_lmu_lap_channels(c.lap, c.lap_time, c.rows);
        if (c.error) {
            ASSERT_FALSE(checked) << c.lap << c.lap_time << c.rows;
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            EXPECT_TRUE(checked);
        }
    }
}

TEST(LmuLapRules, StepLookupsTakeTheLastRowAtOrBeforeTheTime) {
    const std::vector<IntEvent> gears = {{1.0, 2}, {2.0, 3}, {2.0, 4}};
    EXPECT_EQ(int_step_value_at(gears, 0.5), 0);
    EXPECT_EQ(int_step_value_at(gears, 1.0), 2);
    EXPECT_EQ(int_step_value_at(gears, 2.0), 4);  // equal times count as at or before
    EXPECT_EQ(int_step_value_at({}, 5.0), 0);
    const std::vector<FlagEvent> pits = {{1.0, true}, {3.0, false}};
    EXPECT_FALSE(flag_step_value_at(pits, 0.0));
    EXPECT_TRUE(flag_step_value_at(pits, 2.9));
    EXPECT_FALSE(flag_step_value_at(pits, 3.0));
    EXPECT_EQ(time_since_lap_start(gears, 2.5), 0.5);
    EXPECT_EQ(time_since_lap_start(gears, 0.5), 0.0);
}

TEST(LmuLapRules, TrackLengthComesFromTimedLapsOrIsUnconfirmed) {
    const Session s({500, 500});
    std::vector<double> metres;
    for (const auto& row : s.native) metres.push_back(row.metres);

    const auto confirmed = estimate_lmu_track_length(metres, s.clock, s.laps, s.lap_times);
    EXPECT_TRUE(confirmed.plausible);
    EXPECT_TRUE(confirmed.sim_confirmed);
    EXPECT_NEAR(confirmed.length_m, 499.0, 1e-9);  // the farthest tick before the line

    // A stray distance spike outside any timed lap is ignored while timed laps exist...
    metres.back() = 5'000.0;
    EXPECT_NEAR(estimate_lmu_track_length(metres, s.clock, s.laps, s.lap_times).length_m, 499.0, 1e-9);
    // ...but without timed laps the whole file's maximum is all there is.
    const auto unconfirmed = estimate_lmu_track_length(metres, s.clock, s.laps, {});
    EXPECT_EQ(unconfirmed, (TrackLengthEstimate{true, 5'000.0, false}));

    const std::vector<double> short_track(s.clock.size(), 90.0);
    EXPECT_FALSE(estimate_lmu_track_length(short_track, s.clock, s.laps, s.lap_times).plausible);
    EXPECT_FALSE(estimate_lmu_track_length({}, s.clock, s.laps, s.lap_times).plausible);
}

TEST(LmuLapSplit, TimedLapsAreValidAndTheLapUnderWayIsNot) {
    const Session s({600, 600});
    const LmuLapSplit split = s.split();
    ASSERT_EQ(split.details.size(), 3U);
    EXPECT_EQ(split.details[0], (LapDetail{1, 6'000, 1.0F, true, false, false}));
    EXPECT_EQ(split.official_ms[1], 6'000U);
    EXPECT_EQ(split.samples[1].size(), 600U);
    // The lap begun at the last row ends one tick short of the last sample and is never untimed.
    EXPECT_EQ(split.samples[2].size(), 59U);
    EXPECT_FALSE(split.details[2].is_valid);
    EXPECT_FALSE(split.untimed[2]);
    // Without a confirmed track length nothing is valid, and nothing is untimed either.
    const LmuLapSplit unconfirmed = s.split(false);
    EXPECT_FALSE(unconfirmed.details[0].is_valid);
    EXPECT_FALSE(unconfirmed.untimed[0]);
}

TEST(LmuLapSplit, ALapTheFileEndsInIsNeverValidHoweverMuchItCovers) {
    // The file stops at 97 % of lap 2: long, covered and plausible enough, but
    // the game never timed it, since it never reached the line.
    const LmuLapSplit split = Session({600}, 582, 0.97).split();
    ASSERT_EQ(split.details.size(), 2U);
    EXPECT_GE(split.details[1].track_coverage, 0.95F);
    EXPECT_EQ(split.details[1].lap_time_ms, 5'810U);
    EXPECT_FALSE(split.details[1].is_valid);
    EXPECT_FALSE(split.untimed[1]);
}

TEST(LmuLapSplit, OfficialTimeMatchesOnlyWithinATenthOfASecond) {
    Session s({600, 600});
    s.lap_times = {{s.lap_end(0) + 0.0999, 92.3456}, {s.lap_end(1) - 0.1001, 6.0}};
    const LmuLapSplit split = s.split();
    EXPECT_EQ(split.official_ms[0], 92'346U);
    EXPECT_EQ(split.details[0].lap_time_ms, 92'345U);
    EXPECT_EQ(split.official_ms[1], std::nullopt);
    EXPECT_EQ(split.details[1].lap_time_ms, 6'000U);  // the lap's own duration
    EXPECT_TRUE(split.untimed[1]);
    EXPECT_FALSE(split.details[1].is_valid);

    // An official time that rounds to nothing is no official time.
    s.lap_times = {{s.lap_end(0), 0.0004}};
    EXPECT_EQ(s.split().official_ms[0], std::nullopt);
}

TEST(LmuLapSplit, LapTimeLimitsAreInclusiveOfTheMinimumAndNineHundredSeconds) {
    Session s({600, 600, 600});
    s.lap_times = {{s.lap_end(0), 5.0}, {s.lap_end(1), 900.0}, {s.lap_end(2), 900.001}};
    const LmuLapSplit split = s.split();
    EXPECT_TRUE(split.details[0].is_valid);
    EXPECT_TRUE(split.details[1].is_valid);
    EXPECT_FALSE(split.details[2].is_valid);
    s.lap_times[0].value = 4.999;
    EXPECT_FALSE(s.split().details[0].is_valid);
}

TEST(LmuLapSplit, SampleCountsDecideWhatIsRecordedAndWhatCanBeValid) {
    // One lap row with no tick of its own yields nothing at all.
    Session s({49, 50, 99, 100});
    for (auto& row : s.lap_times) row.value = 6.0;  // officially long enough for the track
    s.laps.insert(s.laps.begin() + 1, {s.laps[1].ts - 0.001, 7});
    test::LogCapture log("debug");
    const LmuLapSplit split = s.split();
    std::vector<std::int32_t> numbers;
    for (const auto& d : split.details) numbers.push_back(d.lap_number);
    EXPECT_THAT(numbers, ::testing::ElementsAre(2, 3, 4, 5));
    EXPECT_TRUE(log.contains("Skipping lap 1 — too few samples (49)"));
    EXPECT_FALSE(log.contains("Skipping lap 7"));
    EXPECT_FALSE(split.details[0].is_valid);  // 50 samples
    EXPECT_FALSE(split.details[1].is_valid);  // 99 samples
    EXPECT_TRUE(split.details[2].is_valid);   // 100 samples
}

TEST(LmuLapSplit, NativeDistanceDecidesCoverageAndContinuity) {
    struct Case {
        std::vector<double> fractions;
        bool discontinuity;
    };
    const Case cases[] = {
        {{0.95, 0.97, 0.02, 0.05}, false},  // the line crossing
        {{0.40, 0.47}, true},
        {{0.50, 0.44}, true},
        {{0.05, 0.95}, true},  // only a step down crosses the line
    };
    for (const Case& c : cases) {
        Session s({600, 600});
        // The first lap's native rows: the case, then on to the line and, across it, a
        // whole lap more in small steps, so that every bin is hit.
        std::vector<double> fractions = c.fractions;
        for (double f = c.fractions.back() + 0.005; f < 0.999; f += 0.005) fractions.push_back(f);
        for (double f = 0.001; f < 0.999; f += 0.005) fractions.push_back(f);
        const double start = s.laps[0].ts;
        const double step = (s.lap_end(0) - start) / static_cast<double>(fractions.size() + 1);
        std::vector<DistanceRow> rows;
        for (std::size_t i = 0; i < fractions.size(); ++i) {
            rows.push_back({start + step * static_cast<double>(i), fractions[i] * s.length});
        }
        std::erase_if(s.native, [&](const DistanceRow& r) { return r.ts < s.lap_end(0); });
        s.native.insert(s.native.begin(), rows.begin(), rows.end());
        const LmuLapSplit split = s.split();
        EXPECT_EQ(split.details[0].track_coverage, 1.0F);
        EXPECT_EQ(split.details[0].is_valid, !c.discontinuity) << c.fractions[0] << " " << c.fractions[1];
    }

    // Rows that cover only half the lap: incomplete.
    Session half({600, 600});
    std::erase_if(half.native, [&](const DistanceRow& r) { return r.ts < half.lap_end(0) && r.metres > 250.0; });
    const LmuLapSplit split = half.split();
    EXPECT_EQ(split.details[0].track_coverage, 0.51F);
    EXPECT_FALSE(split.details[0].is_valid);
    EXPECT_FALSE(split.untimed[0]);
}

TEST(LmuLapSplit, FractionsStartAtZeroAndNeverStepBack) {
    Session s({600, 600});
    // The first ticks still show the end of the previous lap, and a glitch drops the distance mid-lap.
    s.samples[0].lap_dist_pct = 0.998F;
    s.samples[1].lap_dist_pct = 0.999F;
    s.samples[2].lap_dist_pct = 0.004F;
    s.samples[3].lap_dist_pct = 0.002F;
    for (std::size_t i = 580; i < 585; ++i) s.samples[i].lap_dist_pct = 0.5F;
    const LmuLapSplit split = s.split();
    const auto& lap = split.samples[0];
    // Everything before the end of the first falling run below half a lap.
    for (std::size_t i = 0; i <= 2; ++i) EXPECT_EQ(lap[i].lap_dist_pct, 0.0F) << i;
    EXPECT_EQ(lap[3].lap_dist_pct, 0.002F);
    for (std::size_t i = 1; i < lap.size(); ++i) ASSERT_GE(lap[i].lap_dist_pct, lap[i - 1].lap_dist_pct) << i;
    EXPECT_EQ(lap[582].lap_dist_pct, s.samples[579].lap_dist_pct);
}

TEST(LmuLapSplit, AGenuineRestartLateInTheLapStartsTheFractionAgain) {
    Session s({2000});
    // At 92.5 % the car is put back at the line and drives on from there.
    for (std::size_t i = 1850; i < 2000; ++i) s.samples[i].lap_dist_pct = static_cast<float>(i - 1850) / 2000.0F;
    s.samples[1850].lap_dist_pct = 0.03F;  // falling 0.925 → 0.03 → 0.0, then rising
    s.samples[1851].lap_dist_pct = 0.0F;
    const auto lap = s.split().samples[0];
    EXPECT_EQ(lap[1849].lap_dist_pct, s.samples[1849].lap_dist_pct);
    EXPECT_EQ(lap[1850].lap_dist_pct, 0.0F);
    EXPECT_EQ(lap[1851].lap_dist_pct, 0.0F);
    EXPECT_EQ(lap[1999].lap_dist_pct, s.samples[1999].lap_dist_pct);

    // Without 100 samples after the drop to show the restart, the fraction is held instead.
    Session short_tail({900});
    for (std::size_t i = 860; i < 900; ++i) short_tail.samples[i].lap_dist_pct = 0.01F;
    const auto held = short_tail.split().samples[0];
    EXPECT_EQ(held[899].lap_dist_pct, short_tail.samples[859].lap_dist_pct);
}

TEST(LmuLapSplit, PitFlagsMarkOutAndInLapsAndKeepThemFromBeingUntimed) {
    Session s({600, 600, 600});
    s.lap_times.clear();
    s.samples[0].on_pit_road = true;      // leaves the pits on lap 1
    s.samples[1'199].on_pit_road = true;  // comes in at the end of lap 2
    const LmuLapSplit split = s.split();
    EXPECT_TRUE(split.details[0].is_out_lap);
    EXPECT_TRUE(split.details[1].is_in_lap);
    EXPECT_FALSE(split.untimed[0]);
    EXPECT_FALSE(split.untimed[1]);
    EXPECT_TRUE(split.untimed[2]);
}

LmuLapSplit synthetic_split(std::size_t valid, std::size_t untimed) {
    LmuLapSplit split;
    for (std::size_t k = 0; k < valid + untimed; ++k) {
        const bool is_valid = k < valid;
        split.details.push_back({static_cast<std::int32_t>(k + 1), 60'000, 1.0F, is_valid, false, false});
        split.samples.emplace_back(60);
        split.official_ms.push_back(is_valid ? std::optional<std::uint32_t>(60'000) : std::nullopt);
        split.untimed.push_back(!is_valid);
    }
    return split;
}

TEST(LmuLapSelection, KeepsValidLapsThenUntimedLapsUpToTheCap) {
    auto kept = select_lmu_laps(synthetic_split(3, 2), 4'000.0);
    ASSERT_TRUE(kept);
    EXPECT_THAT(*kept, ::testing::ElementsAre(0, 1, 2, 3, 4));

    test::LogCapture log("warn");
    kept = select_lmu_laps(synthetic_split(100, 5), 4'000.0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 100U);
    EXPECT_EQ(kept->back(), 99U);
    EXPECT_TRUE(log.contains("LMU file holds more laps than the 100-lap cap: 5 untimed laps left out"));

    auto mixed = synthetic_split(98, 4);
    std::rotate(mixed.details.begin(), mixed.details.begin() + 98, mixed.details.end());
    std::rotate(mixed.untimed.begin(), mixed.untimed.begin() + 98, mixed.untimed.end());
    kept = select_lmu_laps(mixed, 4'000.0);
    ASSERT_TRUE(kept);
    EXPECT_THAT(std::vector<std::size_t>(kept->begin(), kept->begin() + 3), ::testing::ElementsAre(0, 1, 4));
}

TEST(LmuLapSelection, FailsAboveTheLapLimits) {
    EXPECT_EQ(select_lmu_laps(synthetic_split(101, 0), 4'000.0).error(), LmuParseError(telemetry::TooManyLaps{101, 100}));
    EXPECT_EQ(select_lmu_laps(synthetic_split(10'001, 0), 4'000.0).error(),
              LmuParseError(telemetry::MemoryCeilingExceeded{10'001, 10'000}));
}

TEST(LmuLapSelection, PitAndShortLapsAreNeverStored) {
    auto split = synthetic_split(2, 0);
    split.details[0].is_out_lap = true;
    split.samples[1].resize(59);
    const auto refused = select_lmu_laps(split, 4'000.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LmuParseError(telemetry::NoValidLaps{}));
}

TEST(LmuLapSelection, CompleteLapsAtTheMinimumTimeAreTooShort) {
    // Complete, not in the pits, no faster than the shortest plausible lap of a 4 km track.
    auto split = synthetic_split(0, 0);
    split.details.push_back({1, 33'333, 0.95F, false, false, false});
    split.samples.emplace_back(600);
    split.official_ms.push_back(33'333);
    split.untimed.push_back(false);
    EXPECT_EQ(select_lmu_laps(split, 4'000.0).error(), LmuParseError(telemetry::LapsTooShort{33'333}));
    split.details[0].track_coverage = 0.94F;
    EXPECT_EQ(select_lmu_laps(split, 4'000.0).error(), LmuParseError(telemetry::NoValidLaps{}));
}

TEST(LmuLapSelection, RefusesListsThatDisagree) {
    auto split = synthetic_split(2, 0);
    split.untimed.pop_back();
    EXPECT_EQ(select_lmu_laps(split, 4'000.0).error(),
              LmuParseError(InvalidData{"Lap metadata/untimed-lap count mismatch: 2 != 1"}));
    split.samples.pop_back();
    EXPECT_EQ(select_lmu_laps(split, 4'000.0).error(),
              LmuParseError(InvalidData{"Lap metadata/sample count mismatch: 2 != 1"}));
}

}  // namespace
}  // namespace zv::lmu

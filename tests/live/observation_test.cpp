/*
 * Checks two classifiers by calling them directly, with no thread or simulator involved. One
 * compares a frame with its predecessor and names the step between them; the other compares a lap
 * clock reading with the last stored one and the expected tick period. The frame cases come from a
 * table, each altering its own copy of one baseline frame. The lap clock cases share an optional
 * sample that the calls read and replace, so their order matters: each expected result depends on
 * the calls before it.
 */
#include "live/observation.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zv::live {
namespace {

LiveFrame at(std::int64_t tick, std::optional<double> time) {
    LiveFrame f;
    f.context_id = 3;
    f.session_unique_id = 10;
    f.session_num = 1;
    f.tick = tick;
    f.session_time = time;
    return f;
}

// The middle value is the number of missed ticks, which stays 0 for a discontinuity: only a gap
// counts them.
ObservationStep discontinuity(DiscontinuityReason reason) { return {StepKind::discontinuity, 0, reason}; }

TEST(ObservationStep, ClassifiesContextSessionTickThenClock) {
    using R = DiscontinuityReason;
    struct Case {
        std::string name;
        std::function<void(LiveFrame&)> change;
        ObservationStep expected;
    };
    // Against tick 10 and clock 50.0, tick 14 misses 11, 12 and 13, hence a gap of 3. Cases that
    // change two fields fix the order of the checks: tick 9 with clock 1.0 is reported as a tick
    // going back, and a new context hides the new session number.
    const std::vector<Case> cases{
        {"next", [](LiveFrame& f) { f.tick = 11; }, {StepKind::next, 0, {}}},
        {"gap of three", [](LiveFrame& f) { f.tick = 14; }, {StepKind::gap, 3, {}}},
        {"same tick although the clock moved", [](LiveFrame& f) { f.session_time = 99.0; }, {StepKind::same, 0, {}}},
        {"tick back before the clock is read",
         [](LiveFrame& f) {
             f.tick = 9;
             f.session_time = 1.0;
         },
         discontinuity(R::tick_went_back)},
        {"clock back", [](LiveFrame& f) { f.tick = 11, f.session_time = 49.0; }, discontinuity(R::clock_regressed)},
        {"clock absent is no regression", [](LiveFrame& f) { f.tick = 11, f.session_time.reset(); },
         {StepKind::next, 0, {}}},
        {"new context wins", [](LiveFrame& f) { f.context_id = 4, f.session_num = 2; },
         discontinuity(R::context_changed)},
        {"session id lost", [](LiveFrame& f) { f.session_unique_id.reset(); }, discontinuity(R::session_changed)},
        {"session number", [](LiveFrame& f) { f.session_num = 2; }, discontinuity(R::session_changed)},
        {"far ticks do not overflow",
         [](LiveFrame& f) { f.tick = std::numeric_limits<std::int64_t>::max(); },
         {StepKind::gap, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 11, {}}},
    };
    const LiveFrame previous = at(10, 50.0);
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        LiveFrame current = previous;
        c.change(current);
        EXPECT_EQ(classify_observation_step(&previous, current), c.expected) << c.name;
    }
    EXPECT_EQ(classify_observation_step(nullptr, previous).kind, StepKind::none);
}

TEST(LapClock, StepsAgainstThePeriodWithTolerance) {
    using K = LapClockStepKind;
    const LapClockContext car{5, 1};
    std::optional<LapClockSample> stored;
    const double period = 1.0 / 60.0;

    EXPECT_EQ(observe_lap_clock(stored, car, 1, true, 10.0, true, period).kind, K::first);
    EXPECT_EQ(observe_lap_clock(stored, car, 2, true, 10.0 + period, true, period).kind, K::regular);
    // Within a tenth of the period (capped at 1 ms) is still regular.
    EXPECT_EQ(observe_lap_clock(stored, car, 3, true, stored->clock + period + 0.0009, true, period).kind,
              K::regular);
    // A tenth of 1/60 s is about 1.67 ms, so the 1 ms cap is what applies: 0.9 ms off was regular
    // above, while 2 ms short is early.
    EXPECT_EQ(observe_lap_clock(stored, car, 4, true, stored->clock + period - 0.002, true, period).kind, K::early);

    const double before = stored->clock;
    const LapClockStep gap = observe_lap_clock(stored, car, 7, true, before + 3 * period, true, period);
    EXPECT_EQ(gap.kind, K::gap);
    EXPECT_NEAR(gap.step, 3 * period, 1e-12);
    EXPECT_DOUBLE_EQ(gap.period, period);
    // The excess is what goes beyond one period: a step of three periods leaves two.
    EXPECT_NEAR(gap.excess, 2 * period, 1e-12);

    EXPECT_EQ(observe_lap_clock(stored, car, 8, true, stored->clock, true, period).kind, K::same_clock);
    EXPECT_EQ(observe_lap_clock(stored, car, 9, true, stored->clock + 1, false, period).kind, K::no_period);
    EXPECT_EQ(observe_lap_clock(stored, car, 10, true, stored->clock + 1, true, 0.0).kind, K::no_period);
    EXPECT_EQ(observe_lap_clock(stored, car, 5, true, stored->clock + 1, true, period).kind, K::tick_went_back);
    // Tick 6 is behind the earlier tick 10 but ahead of 5, so this result shows that the backward
    // reading was itself stored.
    EXPECT_EQ(observe_lap_clock(stored, car, 6, true, stored->clock - 1, true, period).kind, K::clock_went_back);
    // The clock falls to 1.0 here as well, yet the changed context is what gets reported.
    EXPECT_EQ(observe_lap_clock(stored, LapClockContext{5, 2}, 7, true, 1.0, true, period).kind, K::changed);
    EXPECT_EQ(observe_lap_clock(stored, LapClockContext{6, 2}, 8, true, 1.1, true, period).kind, K::changed);
}

TEST(LapClock, UnusableReadingClearsTheStoredOne) {
    std::optional<LapClockSample> stored;
    const LapClockContext car{1, 1};
    for (const auto& [valid, clock] : std::vector<std::pair<bool, double>>{
             {false, 5.0}, {true, -0.5}, {true, std::numeric_limits<double>::quiet_NaN()}}) {
        // Seeds a good sample first, so that the unusable reading has something to clear.
        observe_lap_clock(stored, car, 1, true, 4.0, true, 0.1);
        EXPECT_EQ(observe_lap_clock(stored, car, 2, valid, clock, true, 0.1).kind, LapClockStepKind::unusable);
        EXPECT_FALSE(stored.has_value());
        // With the 4.0 sample still stored, 4.2 would be a step of two periods; being first proves
        // that it is gone.
        EXPECT_EQ(observe_lap_clock(stored, car, 3, true, 4.2, true, 0.1).kind, LapClockStepKind::first);
        stored.reset();
    }
}

}  // namespace
}  // namespace zv::live

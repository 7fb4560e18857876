// Native clock bounds over replayed laps: the brackets of each lap, what a
// missed tick or a bad frame does to them, and the observed crossing
// population of a snapshot's retained windows.

#include "kernel/native/native_clock_bounds.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_replay_fixture.hpp"

namespace zv::kernel {
namespace {

using testing::edited_window;
using testing::replay_frames;
using testing::replay_kernel;
using testing::replay_retained;

// The population tests hand this epoch to every observe call, and a window edited to context
// revision 2 no longer belongs to it.
constexpr ObservationEpoch kClockEpoch{1, 1, 0};

// A tick lasts 1/60 s and tick 0 reads 100.0 s, so tick 20 reads about 100.333 s. The bracket test
// compares these values with EXPECT_EQ and no tolerance, so rearranging the arithmetic could fail
// it through rounding alone.
double replay_time(int tick) { return 100.0 + tick / 60.0; }

// A window that yields no snapshot is skipped, so the result can be shorter than the input and its
// indexes need not line up with it.
std::vector<RetainedWindowView> views_of(const std::vector<SharedRetainedWindow>& windows) {
    std::vector<RetainedWindowView> views;
    for (const auto& window : windows) {
        if (auto view = snapshot_retained_window(window)) views.push_back(*view);
    }
    return views;
}

TEST(NativeClockBounds, EachWholeLapGetsItsTwoTickBrackets) {
    KernelState state = replay_kernel();
    test::FrameReplay replay;
    replay_frames(state, replay, 81);  // crossings at ticks 20, 40, 60 and 80
    // Four crossings close four laps, but just three of them have a crossing at both ends: ticks
    // 20 to 40, 40 to 60 and 60 to 80.
    EXPECT_EQ(state.clock_bounds.brackets.size(), 3u);
    const auto laps = replay_retained(state);
    ASSERT_EQ(laps.size(), 4u);
    // The first lap was joined mid-lap: no crossing opened it.
    EXPECT_FALSE(find_clock_bracket(state.clock_bounds.brackets, *laps[0]));
    const auto second = find_clock_bracket(state.clock_bounds.brackets, *laps[1]);
    ASSERT_TRUE(second);
    // The start lies between the last tick before the line and the first one past it, 19 and 20,
    // and the end between 39 and 40. The lap therefore took at least 39 - 20 = 19 ticks and at
    // most 40 - 19 = 21.
    EXPECT_EQ(*second, (BracketBounds{replay_time(19), replay_time(20), replay_time(39), replay_time(40)}));
    EXPECT_TRUE(find_clock_bracket(state.clock_bounds.brackets, *laps[3]));
    // The crossing at tick 80 has closed lap 4 and opened lap 5 at once, so its start bracket
    // waits here for the end of that lap.
    ASSERT_TRUE(state.clock_bounds.pending);
    EXPECT_EQ(state.clock_bounds.pending->expected_lap, 5u);
}

TEST(NativeClockBounds, BadFramesLeaveTheirLapsWithoutBrackets) {
    struct Case {
        const char* name;
        int frame;  // the frame that is spoiled
        test::FrameReplay::Edit edit;
    };
    // Frame 40 is the crossing itself, so spoiling it costs the lap its start. Frame 45 lies
    // inside the lap from 40 to 60, whose start bracket is already pending and has to be thrown
    // away.
    const Case cases[] = {
        {"missed tick at the line", 40, [](live::LiveFrame& f) { ++f.tick; }},
        {"nan clock", 45,
         [](live::LiveFrame& f) {
             // The NaN goes into the frame clock and its check channel alike, so neither still
             // offers a usable time for this frame.
             f.frame_clock = std::numeric_limits<double>::quiet_NaN();
             f.session_time_check = live::ChannelCheck::valid_f32(std::numeric_limits<float>::quiet_NaN());
         }},
        {"clock back", 45, [](live::LiveFrame& f) { f.frame_clock -= 1.0; }},
        {"derived clock", 45,
         [](live::LiveFrame& f) { f.session_time_check = live::ChannelCheck::derived_f32(float(f.frame_clock)); }},
    };
    for (const Case& c : cases) {
        KernelState state = replay_kernel();
        test::FrameReplay replay;
        for (int i = 0; i < 101; ++i) {
            step_analysis_kernel(state, replay.next(i == c.frame ? c.edit : test::FrameReplay::Edit{}));
        }
        const auto laps = replay_retained(state);
        // Spoiling a frame costs brackets, not laps: the crossings at 20, 40, 60, 80 and 100 still
        // leave five retained windows.
        ASSERT_EQ(laps.size(), 5u) << c.name;
        // The bad frame starts the tracker over: the brackets held so far and
        // the lap in progress are lost; the laps started after it are whole.
        EXPECT_FALSE(find_clock_bracket(state.clock_bounds.brackets, *laps[1])) << c.name;
        EXPECT_FALSE(find_clock_bracket(state.clock_bounds.brackets, *laps[2])) << c.name;
        // This lap runs from tick 60 to 80, the first one whose two crossings both come after the
        // bad frame.
        EXPECT_TRUE(find_clock_bracket(state.clock_bounds.brackets, *laps[3])) << c.name;
        EXPECT_TRUE(find_clock_bracket(state.clock_bounds.brackets, *laps[4])) << c.name;
    }
}

TEST(NativeClockBounds, UnknownContinuityDropsAndSourceLossGiveNoBrackets) {
    KernelState state = replay_kernel();
    test::FrameReplay unknown({.continuity_known = false});
    replay_frames(state, unknown, 81);
    EXPECT_EQ(state.clock_bounds.brackets.size(), 0u);

    // Here continuity is known and the ticks are unbroken, so the limited coherence on every frame
    // is what keeps brackets from forming.
    KernelState limited = replay_kernel();
    test::FrameReplay replay_limited;
    replay_frames(limited, replay_limited, 81, [](live::LiveFrame& f) { f.coherence = live::GuardState::limited; });
    EXPECT_EQ(limited.clock_bounds.brackets.size(), 0u);

    KernelState second = replay_kernel();
    test::FrameReplay replay;
    replay_frames(second, replay, 61);
    // Two brackets must exist before the source is lost; otherwise the zero below would not show
    // that the loss clears them.
    EXPECT_EQ(second.clock_bounds.brackets.size(), 2u);
    step_analysis_kernel(second, replay.lose_source());
    EXPECT_EQ(second.clock_bounds.brackets.size(), 0u);
    EXPECT_FALSE(second.clock_bounds.pending);

    KernelState third = replay_kernel();
    test::FrameReplay dropping;
    replay_frames(third, dropping, 41);
    // The 41 frames so far include the whole lap from tick 20 to 40. The drop must therefore
    // discard a finished bracket as well as the lap in progress.
    dropping.drop_before_next(1);
    replay_frames(third, dropping, 1);
    EXPECT_EQ(third.clock_bounds.brackets.size(), 0u);
}

TEST(NativeClockBounds, PendingStartIsHandedBackOnlyForItsLap) {
    std::optional<StartBracket> pending = StartBracket{};
    pending->expected_lap = 7;
    // Asking for the wrong lap also consumes the pending start, so a stale one cannot be paired
    // with a later lap. That is why the value is built afresh before the matching call.
    EXPECT_FALSE(take_pending_start(pending, 8));
    EXPECT_FALSE(pending);
    pending = StartBracket{};
    pending->expected_lap = 7;
    EXPECT_TRUE(take_pending_start(pending, 7));
}

// Each test starts from its own 81-frame replay: laps[0] has no opening crossing, while laps[1] to
// laps[3] have brackets. The observe helper passes the metrics of this same state, so a lap's
// bracket can be found by its window.
class CrossingPopulation : public ::testing::Test {
protected:
    void SetUp() override {
        test::FrameReplay replay;
        replay_frames(state, replay, 81);
        laps = replay_retained(state);
        // A fatal failure in SetUp keeps googletest from running the test body, which indexes laps
        // without checking the size again.
        ASSERT_EQ(laps.size(), 4u);
    }

    ObservedCrossingPopulation observe(const std::vector<SharedRetainedWindow>& windows, std::uint64_t revision = 1'000) {
        return observe_crossing_population(views_of(windows), kClockEpoch, revision, &state.native_metrics);
    }

    KernelState state = replay_kernel();
    std::vector<SharedRetainedWindow> laps;
};

TEST_F(CrossingPopulation, WholeLapsAreKeptWithTheirBrackets) {
    const ObservedCrossingPopulation population = observe(laps);
    EXPECT_EQ(population.state, PopulationState::partial);
    EXPECT_EQ(population.reason, PopulationReason::observational_only);
    EXPECT_EQ(population.retained_observations, 4u);
    // This has to be fatal, because observations[0] is read below.
    ASSERT_EQ(population.eligible_observations, 3u);
    EXPECT_EQ(population.excluded_observations, 1u);  // the lap joined mid-lap
    EXPECT_EQ(population.official_unknown_observations, 3u);
    const CrossingObservation& lap = population.observations[0];
    EXPECT_EQ(lap.basis, CrossingBasis::observed_crossing_clock);
    // The bounds subtract opposite sides of the two brackets: 39 - 20 ticks for the shortest lap,
    // 40 - 20 as observed and 40 - 19 for the longest.
    EXPECT_NEAR(lap.lower_seconds, 19.0 / 60.0, 1e-9);
    EXPECT_NEAR(lap.seconds, 20.0 / 60.0, 1e-9);
    EXPECT_NEAR(lap.upper_seconds, 21.0 / 60.0, 1e-9);
    ASSERT_TRUE(lap.crossing_proof_digest);
    EXPECT_EQ(lap.crossing_proof_digest->size(), 64u);
    EXPECT_EQ(population.observed_standard_deviation_seconds.origin, ValueOrigin::derived);
    // All three kept laps span 20 ticks with the same one-tick uncertainty, so the mean of their
    // upper bounds equals each single one.
    EXPECT_NEAR(population.mean_upper_seconds.value, 21.0 / 60.0, 1e-9);

    const core::Json written = observed_crossing_population_json(population);
    EXPECT_EQ(written.begin().key(), "schemaVersion");
    EXPECT_EQ(written["policy"], "divuved-partial-observed-crossings-v1");
    EXPECT_EQ(written["observations"][0]["basis"], "observedCrossingClock");
    // A second observation of the same laps must serialise to identical text, so nothing that
    // varies between calls may enter the JSON.
    EXPECT_EQ(core::write_json(written), core::write_json(observed_crossing_population_json(observe(laps))));

    // Two kept: means but no spread. The same digest twice counts once.
    const ObservedCrossingPopulation two = observe({laps[1], laps[2], laps[2]});
    ASSERT_EQ(two.eligible_observations, 2u);
    // The repeated window is merged, not excluded: three views go in, two are eligible and none
    // counts as excluded.
    EXPECT_EQ(two.excluded_observations, 0u);
    EXPECT_TRUE(two.mean_observed_seconds.available());
    EXPECT_EQ(two.observed_standard_deviation_seconds,
              MeasuredValue::unavailable(EvalReason::insufficient_observations, Unit::seconds));
}

TEST_F(CrossingPopulation, RefusalsAndExclusions) {
    // Nine views are refused even though they share one digest and would merge into a single lap,
    // so the limit applies to the views offered.
    EXPECT_EQ(observe(std::vector<SharedRetainedWindow>(9, laps[1])).reason, PopulationReason::population_unbound);
    EXPECT_EQ(observe(laps, 0).reason, PopulationReason::population_unbound);
    // A view published after the snapshot it is offered with.
    EXPECT_EQ(observe(laps, 30).reason, PopulationReason::population_unbound);
    EXPECT_EQ(observe({}).state, PopulationState::empty);
    const auto foreign = edited_window(laps[2], [](RetainedWindow& w) { w.header.epoch.context_revision = 2; }, 'f');
    const ObservedCrossingPopulation scope = observe({laps[1], foreign});
    // One window from another context makes the whole population unavailable; laps[1] is not kept
    // on its own.
    EXPECT_EQ(scope.state, PopulationState::unavailable);
    EXPECT_EQ(scope.reason, PopulationReason::scope_changed);

    struct Case {
        const char* name;
        void (*edit)(RetainedWindow&);
        bool kept;
    };
    const Case cases[] = {
        {"invalid", [](RetainedWindow& w) { w.official_validity = live::Validity::invalid; }, false},
        {"valid", [](RetainedWindow& w) { w.official_validity = live::Validity::valid; }, true},
        {"evicted sample", [](RetainedWindow& w) { w.completeness.evicted_samples = 1; }, false},
        {"clock regressed",
         [](RetainedWindow& w) { w.completeness.limitations.push_back(Limitation::clock_regressed); }, false},
        {"missing track signal without bracket",
         [](RetainedWindow& w) { w.completeness.limitations.push_back(Limitation::missing_track_signal); }, false},
        {"duration nan",
         [](RetainedWindow& w) { w.lap_duration.value = std::numeric_limits<double>::quiet_NaN(); }, false},
        {"in the pit lane",
         [](RetainedWindow& w) {
             // The samples are edited as copies and pushed into a new buffer of equal capacity,
             // which keeps their number and order before it replaces the old one.
             CircularBuffer<SampleRecord> samples(w.samples.capacity());
             w.samples.for_each([&](SampleRecord s) {
                 s.in_pit_lane = 1;
                 samples.push(s);
             });
             w.samples = samples;
         },
         false},
    };
    for (const Case& c : cases) {
        // The edited copy has its own digest, so it is judged on its own timing.
        const auto window = edited_window(laps[2], c.edit, 'e');
        const ObservedCrossingPopulation population = observe({laps[1], window});
        // laps[1] is eligible in every row, so the count is 2 when the edited window is kept and 1
        // when it is not. A kept window then sits at index 1.
        ASSERT_EQ(population.eligible_observations, c.kept ? 2u : 1u) << c.name;
        if (c.kept) {
            EXPECT_EQ(population.observations[1].basis, CrossingBasis::native_publication) << c.name;
        }
    }
    // A window of unknown continuity needs its bracket when metrics are given.
    const auto unknown = edited_window(laps[2], [](RetainedWindow& w) { w.header.native_continuity = 1; }, 'd');
    EXPECT_EQ(observe({unknown}).excluded_observations, 1u);
    // With its bracket, a window with a missing track signal is kept.
    const auto signal = edited_window(laps[2], [](RetainedWindow& w) {
        w.completeness.limitations.push_back(Limitation::missing_track_signal);
    });
    const ObservedCrossingPopulation bracketed = observe({signal});
    ASSERT_EQ(bracketed.eligible_observations, 1u);
    EXPECT_EQ(bracketed.observations[0].basis, CrossingBasis::observed_crossing_clock);
    // Without a metrics source no bracket is sought: the lap's own time stands.
    EXPECT_EQ(observe_crossing_population(views_of({laps[2]}), kClockEpoch, 1'000, nullptr).observations[0].basis,
              CrossingBasis::native_publication);
}

}  // namespace
}  // namespace zv::kernel

// Finishing a closed window into a retained one, and the observation core's
// epoch adoption and retained buffer.

#include "kernel/native/observation_state.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace zv::kernel {
namespace {

// The two leading zeros of each reading mark it as usable; a test that needs an absent reading
// overwrites them. Fraction, speed, brake and throttle follow in the argument order.
SampleRecord lap_sample(double clock, float fraction, float speed, float brake, float throttle) {
    SampleRecord sample;
    sample.clock = SampleClock{0, 0, clock};
    sample.lap_fraction = TaggedReading{0, 0, fraction};
    sample.speed = TaggedReading{0, 0, speed};
    sample.brake = TaggedReading{0, 0, brake};
    sample.throttle = TaggedReading{0, 0, throttle};
    sample.track_signal = 0;
    sample.context_continuity = 1;
    return sample;
}

// A window that knows its native continuity and holds no limitation.
ObservationWindow clean_window() {
    // Tests start from this window and spoil one thing at a time, so whatever they change explains
    // the result. Its three samples also fix the expected metrics: speeds from 30 to 80 and a peak
    // brake of 1.
    ObservationWindow window;
    window.header.native_continuity = 0;
    window.header.coherence = 0;
    window.completeness.native_missed_ticks = 0;
    // Sixteen places leave room for the three samples and any a test adds, so none is evicted.
    window.samples = CircularBuffer<SampleRecord>(16);
    window.digest = std::make_unique<core::Sha256>();
    window.samples.push(lap_sample(10.0, 0.0f, 50.0f, 0.0f, 1.0f));
    window.samples.push(lap_sample(11.0, 0.5f, 80.0f, 0.5f, 0.5f));
    window.samples.push(lap_sample(12.0, 0.9f, 30.0f, 1.0f, 0.0f));
    // The samples are pushed straight into the buffer, so the count has to be set by hand to agree
    // with them.
    window.completeness.observed_samples = 3;
    return window;
}

// Together with the clean window this record gives a complete lap: a native time, no missed ticks
// and an observed pit state. Tests then weaken single fields of it.
OfficialLapRecord native_record(double seconds) {
    OfficialLapRecord record;
    record.generation = 1;
    record.lap_number = 1;
    record.official_time = live::ClockReading{live::ClockOrigin::native, seconds};
    record.validity = live::Validity::valid;
    record.completeness = Completeness::complete;
    record.native_missed_ticks = 0;
    record.pit = live::PitObservation{true, false, 0};
    return record;
}

TEST(RetainedWindowFinish, WithoutARecordEverythingOfficialIsUnknown) {
    const RetainedWindow retained = finish_retained_window(clean_window(), nullptr);
    // The samples are flawless, but without an official record the lap still cannot be complete.
    EXPECT_EQ(retained.completeness.state, Completeness::partial);
    EXPECT_EQ(retained.official_validity, live::Validity::unknown);
    EXPECT_EQ(retained.timing.basis, TimingBasis::unavailable);
    EXPECT_FALSE(retained.pit.observed);
    EXPECT_EQ(retained.lap_duration, MeasuredValue::unavailable(EvalReason::duration_unattributed, Unit::seconds));
    // The speeds and brake values are there in the samples; the metrics are withheld because the
    // window is partial, and the reason says so.
    for (const MeasuredValue* metric :
         {&retained.min_speed, &retained.max_speed, &retained.max_brake, &retained.brake_throttle_overlap}) {
        EXPECT_EQ(metric->reason, EvalReason::insufficient_coverage);
        EXPECT_FALSE(metric->available());
    }
    // An unavailable metric still carries its unit.
    EXPECT_EQ(retained.min_speed.unit, Unit::metres_per_second);
    EXPECT_EQ(retained.provenance_digest.size(), 64u);
}

TEST(RetainedWindowFinish, ACompleteNativeLapCarriesItsMetrics) {
    const OfficialLapRecord record = native_record(92.5);
    const RetainedWindow retained = finish_retained_window(clean_window(), &record);
    EXPECT_EQ(retained.completeness.state, Completeness::complete);
    EXPECT_EQ(retained.official_validity, live::Validity::valid);
    EXPECT_EQ(retained.timing.basis, TimingBasis::native_publication);
    EXPECT_FALSE(retained.timing.bracket);  // native continuity known: never a bracket
    EXPECT_TRUE(retained.pit.observed);
    // A native time is taken over as a measured value, while the metrics worked out from samples
    // are marked as derived.
    EXPECT_EQ(retained.lap_duration, MeasuredValue::measured(92.5, Unit::seconds));
    EXPECT_EQ(retained.min_speed, MeasuredValue::derived(30.0, Unit::metres_per_second));
    EXPECT_EQ(retained.max_speed, MeasuredValue::derived(80.0, Unit::metres_per_second));
    EXPECT_EQ(retained.max_brake, MeasuredValue::derived(1.0, Unit::ratio));
    // min(b, t): 0, 0.5, 0 -> trapezoids (0 + 0.5) / 2 + (0.5 + 0) / 2 over 2 s
    EXPECT_EQ(retained.brake_throttle_overlap, MeasuredValue::derived(0.25, Unit::ratio));
    EXPECT_EQ(retained.samples.size(), 3u);

    // The digest binds the official facts.
    OfficialLapRecord other = record;
    other.validity = live::Validity::invalid;
    // The samples are the same in both windows and the validity alone differs, so the digest has
    // to take in the record as well. The next line shows that equal input gives an equal digest.
    EXPECT_NE(finish_retained_window(clean_window(), &other).provenance_digest, retained.provenance_digest);
    EXPECT_EQ(finish_retained_window(clean_window(), &record).provenance_digest, retained.provenance_digest);
}

TEST(RetainedWindowFinish, DerivedTimeWithATransportGapLosesItsBasis) {
    ObservationWindow window = clean_window();
    // The record still claims a complete lap of 90.0 s. The gap together with the derived origin
    // takes away the timing basis, and the duration goes with it.
    add_limitation(window.completeness.limitations, Limitation::transport_gap);
    OfficialLapRecord record = native_record(90.0);
    record.official_time.origin = live::ClockOrigin::derived;
    const RetainedWindow retained = finish_retained_window(std::move(window), &record);
    EXPECT_EQ(retained.timing.basis, TimingBasis::unavailable);
    EXPECT_EQ(retained.lap_duration.reason, EvalReason::duration_unattributed);
    EXPECT_EQ(retained.completeness.state, Completeness::partial);
}

TEST(RetainedWindowFinish, UnknownContinuityTakesOnlyValidityAndMayBracket) {
    ObservationWindow window = clean_window();
    // Continuity, the missed tick count and the limitation are changed together, so that the
    // window describes unknown continuity consistently.
    window.header.native_continuity = 1;
    window.completeness.native_missed_ticks.reset();
    add_limitation(window.completeness.limitations, Limitation::native_continuity_unknown);
    window.opening = ClockBracket{true, 9.9, 10.0};
    window.closing = ClockBracket{true, 101.9, 102.0};
    OfficialLapRecord record = native_record(92.0);
    record.official_time.origin = live::ClockOrigin::derived;
    // The record reports two discontinuities and an observed pit state. Neither may reach the
    // retained window here, as the checks on pit and limitations show.
    record.discontinuity_count = 2;
    const RetainedWindow retained = finish_retained_window(std::move(window), &record);
    EXPECT_EQ(retained.official_validity, live::Validity::valid);
    EXPECT_FALSE(retained.pit.observed);
    EXPECT_FALSE(has_limitation(retained.completeness.limitations, Limitation::context_discontinuity));
    EXPECT_EQ(retained.timing.basis, TimingBasis::complete_source_clock);
    ASSERT_TRUE(retained.timing.bracket);
    // The bounds pair opposite sides of the two brackets: 101.9 - 10.0 = 91.9 and 102.0 - 9.9 =
    // 92.1. The record's 92.0 s lies between them.
    EXPECT_DOUBLE_EQ(retained.timing.bracket->lower_seconds, 91.9);
    EXPECT_DOUBLE_EQ(retained.timing.bracket->upper_seconds, 92.1);
    EXPECT_EQ(retained.lap_duration, MeasuredValue::derived(92.0, Unit::seconds));
}

TEST(RetainedWindowFinish, MetricFailuresCarryTheirReasons) {
    {
        ObservationWindow window = clean_window();
        window.samples.clear();
        window.samples.push(lap_sample(10.0, 0.0f, 50.0f, 0.2f, 0.2f));
        // An interval of zero length counts as a regressed clock too, since the overlap needs time
        // to pass between samples.
        window.samples.push(lap_sample(10.0, 0.1f, 51.0f, 0.2f, 0.2f));  // same clock
        const OfficialLapRecord record = native_record(90.0);
        EXPECT_EQ(finish_retained_window(std::move(window), &record).brake_throttle_overlap.reason,
                  EvalReason::clock_regressed);
    }
    {
        ObservationWindow window = clean_window();
        window.samples.clear();
        SampleRecord absent = lap_sample(10.0, 0.0f, 50.0f, 0.2f, 0.2f);
        // The changed tags make the reading absent, so the lowest speed has no finite value to
        // work with and must not come out as the stored 0.0.
        absent.speed = TaggedReading{2, 3, 0.0f};
        window.samples.push(absent);
        const OfficialLapRecord record = native_record(90.0);
        const RetainedWindow retained = finish_retained_window(std::move(window), &record);
        EXPECT_EQ(retained.min_speed.reason, EvalReason::non_finite);
        // The overlap fails for a reason of its own: a single sample spans no interval.
        EXPECT_EQ(retained.brake_throttle_overlap.reason, EvalReason::insufficient_observations);
    }
}

TEST(RetainedWindowFinish, TimesAtFractionsAndSegmentDurations) {
    const OfficialLapRecord record = native_record(92.5);
    const RetainedWindow complete = finish_retained_window(clean_window(), &record);
    EXPECT_EQ(time_at_fraction(complete, 0.5), 11.0);  // at a sample: its own clock
    // 0.25 lies halfway between the samples at fractions 0.0 and 0.5, so the time is halfway
    // between 10.0 and 11.0.
    EXPECT_DOUBLE_EQ(*time_at_fraction(complete, 0.25), 10.5);
    // The last sample is at 0.9, and the time is not extrapolated beyond it.
    EXPECT_EQ(time_at_fraction(complete, 0.95), std::unexpected(EvalReason::distance_not_bracketed));
    EXPECT_EQ(segment_duration(complete, 0.0, 0.5), MeasuredValue::derived(1.0, Unit::seconds));
    // A segment of no length is refused rather than given a duration of zero.
    EXPECT_EQ(segment_duration(complete, 0.5, 0.5).reason, EvalReason::distance_not_bracketed);
    EXPECT_EQ(segment_duration(complete, 0.5, 0.95).reason, EvalReason::distance_not_bracketed);
    // These fractions give 1.0 s on the complete lap; without a record the window is partial and
    // the duration is withheld.
    EXPECT_EQ(segment_duration(finish_retained_window(clean_window(), nullptr), 0.0, 0.5).reason,
              EvalReason::insufficient_coverage);

    ObservationWindow regressing = clean_window();
    // This sample sits exactly at 0.95, so the fraction can now be found, but its clock reads 11.5
    // after 12.0 and the lookup must report that.
    regressing.samples.push(lap_sample(11.5, 0.95f, 30.0f, 0.0f, 1.0f));  // clock went back
    const RetainedWindow bad = finish_retained_window(std::move(regressing), &record);
    EXPECT_EQ(time_at_fraction(bad, 0.95), std::unexpected(EvalReason::clock_regressed));
}

TEST(ObservationCoreState, AdoptionDropsTheOpenWindowAndTheNinthRetainedReleasesTheOldest) {
    auto core = ObservationCore::build();
    ASSERT_TRUE(core);
    EXPECT_FALSE(ObservationCore::build(0));
    EXPECT_FALSE(ObservationCore::build(16, 65'537));
    SharedRetainedWindow first;
    for (int i = 0; i < 9; ++i) {
        auto window = std::make_shared<const RetainedWindow>(finish_retained_window(clean_window(), nullptr));
        // The loop's own pointer ends with each pass, so from then on the first window is held by
        // the core and this variable alone.
        if (i == 0) first = window;
        core->push_retained(window);
    }
    EXPECT_EQ(core->retained.size(), 8u);
    EXPECT_EQ(first.use_count(), 1);  // released by the kernel, still valid here
    EXPECT_EQ(first->samples.size(), 3u);
    // The revision counts the nine pushes, not the eight windows still held.
    EXPECT_EQ(core->retained_revision, 9u);

    core->open = clean_window();
    const std::uint64_t scope = core->observation_scope_epoch;
    // Adopting an epoch that empties the buffer is a change of its own, so the result is one past
    // the nine pushes.
    EXPECT_EQ(core->adopt_observation_epoch(ObservationEpoch{2, 1, 0}), 10u);
    EXPECT_FALSE(core->open);
    EXPECT_TRUE(core->retained.empty());
    EXPECT_EQ(core->observation_scope_epoch, scope + 1);
    // The open window dropped by the adoption is counted as one reset.
    EXPECT_EQ(core->candidate_reset_count, 1u);
}

}  // namespace
}  // namespace zv::kernel

/*
 * Turns a closed window of samples into a retained lap observation with timing, summary metrics
 * and a provenance digest, and keeps the stores such windows pass through. Finishing a window
 * settles the completeness first, because the timing basis, the duration bracket and the metrics
 * all depend on it, and closes the digest last. Metrics are strict: a reading or clock that cannot
 * be used yields an unavailable value with its reason instead of a number from the remaining
 * samples. Segment times are read from a retained window afterwards by interpolating the session
 * clock at two lap fractions. Changing the epoch empties the stores and moves the revisions
 * forward.
 */
#include "kernel/native/observation_state.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

// The smallest or the largest value of one reading over the samples, oldest first.
template <class Pick>
MeasuredValue extreme_reading(const CircularBuffer<SampleRecord>& samples, TaggedReading SampleRecord::*field,
                              Unit unit, Pick better) {
    // Stays empty until a first reading is accepted, so no start value can pass for a result. With
    // lower_than, readings of 50, 48 and 61 give 48.
    std::optional<double> best;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const SampleRecord* sample = samples.at(i);
        if (sample == nullptr) continue;
        const TaggedReading& reading = sample->*field;
        // One absent reading voids the whole result, since the true extreme may lie in that very
        // sample.
        if (!reading.present()) return MeasuredValue::unavailable(channel_reason(reading.tag, reading.status), unit);
        const double value = reading.value;
        if (!std::isfinite(value)) return MeasuredValue::unavailable(EvalReason::non_finite, unit);
        if (!best || better(value, *best)) best = value;
    }
    if (!best) return MeasuredValue::unavailable(EvalReason::insufficient_observations, unit);
    return MeasuredValue::derived(*best, unit);
}

// min(brake, throttle) of a sample, or the reason a reading makes the overlap unavailable.
struct OverlapPoint {
    double value = 0.0;
    std::optional<EvalReason> failure;
};

OverlapPoint overlap_point(const SampleRecord& sample) {
    const TaggedReading* readings[] = {&sample.brake, &sample.throttle};
    std::array<double, 2> values{0.0, 0.0};
    for (std::size_t i = 0; i < 2; ++i) {
        const TaggedReading& reading = *readings[i];
        // Tag 2 fails the sample, while other absent readings count as 0. The brake is looked at
        // first, so when it is merely not provided the throttle's tag is not examined and the
        // overlap is 0.
        if (reading.tag == 2) return {0.0, channel_reason(reading.tag, reading.status)};
        if (!reading.present()) break;  // not provided: counts as 0, the sample's check ends here
        values[i] = reading.value;
    }
    return {std::min(values[0], values[1]), std::nullopt};
}

// Computes the time-weighted mean of the overlap by the trapezoidal rule, so unevenly spaced
// samples do not skew it.
MeasuredValue brake_throttle_overlap(const CircularBuffer<SampleRecord>& samples) {
    constexpr Unit unit = Unit::ratio;
    // A separate pass settles failures first, because the integration below reads only the value
    // of each point and would take a failed one as 0.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (const SampleRecord* sample = samples.at(i)) {
            if (const auto failure = overlap_point(*sample).failure) return MeasuredValue::unavailable(*failure, unit);
        }
    }
    double sum = 0.0;
    double total = 0.0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const SampleRecord* earlier = samples.at(i - 1);
        const SampleRecord* later = samples.at(i);
        if (earlier == nullptr || later == nullptr) continue;
        if (!earlier->clock.present() || !later->clock.present()) {
            return MeasuredValue::unavailable(EvalReason::channel_insufficient, unit);
        }
        const double t0 = earlier->clock.seconds;
        const double t1 = later->clock.seconds;
        // The negated comparison also rejects equal clocks, so each interval added below has a
        // positive length.
        if (!std::isfinite(t0) || !std::isfinite(t1) || !(t1 > t0)) {
            return MeasuredValue::unavailable(EvalReason::clock_regressed, unit);
        }
        const double m0 = overlap_point(*earlier).value;
        const double m1 = overlap_point(*later).value;
        if (!std::isfinite(m0) || !std::isfinite(m1)) return MeasuredValue::unavailable(EvalReason::non_finite, unit);
        const double dt = t1 - t0;
        // Overlaps of 0.2 and 0.4 that are 0.1 s apart add 0.03 to the sum and 0.1 to the total, a
        // mean of 0.3.
        sum += (m0 + m1) * 0.5 * dt;
        total += dt;
    }
    // Fewer than two samples form no interval, so the total stays 0 and the division below is
    // never reached.
    if (!(total > 0.0)) return MeasuredValue::unavailable(EvalReason::insufficient_observations, unit);
    const double ratio = sum / total;
    if (!std::isfinite(ratio)) return MeasuredValue::unavailable(EvalReason::non_finite, unit);
    return MeasuredValue::derived(ratio, unit);
}

// Hashes the JSON text exactly as written, so a change in how a fragment is serialized changes the
// digest.
void digest_json_fragment(core::Sha256& digest, const core::Json& value) { digest.update(core::write_json(value)); }

}  // namespace

void digest_u32(core::Sha256& digest, std::uint32_t value) {
    // The bytes are laid out by shifts, lowest first, so the digest does not depend on the byte
    // order of the host.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    digest.update(bytes);
}

// Uses the same lowest-first order as the 32-bit form: 0x0102 is hashed as 02 01 and six zero
// bytes.
void digest_u64(core::Sha256& digest, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest.update(bytes);
}

// No length is added, so the bounds between successive calls leave no trace in the digest;
// digest_text keeps them.
void digest_bytes(core::Sha256& digest, std::string_view bytes) { digest.update(bytes); }

void digest_text(core::Sha256& digest, std::string_view text) {
    // The length prefix keeps neighbouring texts apart: "ab" then "c" hashes differently from "a"
    // then "bc".
    digest_u64(digest, text.size());
    digest.update(text);
}

std::optional<ObservationCore> ObservationCore::build(std::size_t sample_capacity, std::size_t retained_capacity) {
    if (!validated_capacity(sample_capacity) || !validated_capacity(retained_capacity)) return std::nullopt;
    ObservationCore core;
    core.sample_capacity = sample_capacity;
    core.retained_capacity = retained_capacity;
    // The member starts out with the default capacity, so the buffer has to be built again with
    // the requested one.
    core.retained = CircularBuffer<SharedRetainedWindow>(retained_capacity);
    return core;
}

void ObservationCore::reset_candidate_lap_records() {
    candidates = CircularBuffer<OfficialLapRecord>(kCandidateRecordCapacity);
    ++candidate_reset_count;
    // An increment past the maximum wraps to 0, which is turned back into the maximum; the count
    // therefore saturates and never falls.
    if (candidate_reset_count == 0) candidate_reset_count = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t ObservationCore::adopt_observation_epoch(const ObservationEpoch& next) {
    reset_candidate_lap_records();
    previous_frame.reset();
    // Stops at the maximum instead of wrapping, so a later scope never carries a smaller number
    // than an earlier one.
    if (observation_scope_epoch != std::numeric_limits<std::uint64_t>::max()) ++observation_scope_epoch;
    epoch = next;
    counters.reset();
    open.reset();
    pending = CircularBuffer<PendingWindow>(kPendingWindowCapacity);
    retained = CircularBuffer<SharedRetainedWindow>(retained_capacity);
    // Emptying the store is a change too, so the revision moves even though no window was added.
    if (retained_revision != std::numeric_limits<std::uint64_t>::max()) ++retained_revision;
    return retained_revision;
}

void ObservationCore::push_retained(SharedRetainedWindow window) {
    retained.push(std::move(window));
    // The revision tells of a change that the size cannot show: a push into a full buffer leaves
    // the size as it was.
    if (retained_revision != std::numeric_limits<std::uint64_t>::max()) ++retained_revision;
}

// Scans from the oldest sample and stops at the first match, so the order and presence checks
// cover only the samples up to that point.
std::expected<double, EvalReason> time_at_fraction(const RetainedWindow& window, double fraction) {
    const SampleRecord* previous = nullptr;
    for (std::size_t i = 0; i < window.samples.size(); ++i) {
        const SampleRecord* sample = window.samples.at(i);
        if (sample == nullptr) continue;
        const TaggedReading& position = sample->lap_fraction;
        if (!position.present()) return std::unexpected(channel_reason(position.tag, position.status));
        if (!sample->clock.present()) return std::unexpected(channel_reason(sample->clock.tag, sample->clock.status));
        const double here = position.value;
        const double clock = sample->clock.seconds;
        if (!std::isfinite(here) || !std::isfinite(clock)) return std::unexpected(EvalReason::non_finite);
        if (previous != nullptr) {
            // Equal fractions are accepted, as from a car standing still, but the clock must rise
            // strictly.
            if (here < previous->lap_fraction.value) return std::unexpected(EvalReason::distance_regressed);
            if (!(clock > previous->clock.seconds)) return std::unexpected(EvalReason::clock_regressed);
        }
        // The tolerance is what lets the first sample answer, as it has no earlier neighbour to
        // interpolate from.
        if (std::fabs(here - fraction) <= 1e-9) return clock;
        if (previous != nullptr) {
            const double before = previous->lap_fraction.value;
            // Both comparisons are strict, so the divisor below cannot be 0. For fraction 0.5
            // between 0.49 at 50 s and 0.51 at 51 s the share is 0.5 and the result 50.5 s.
            if (before < fraction && fraction < here) {
                const double share = (fraction - before) / (here - before);
                return previous->clock.seconds + share * (clock - previous->clock.seconds);
            }
        }
        previous = sample;
    }
    // Nothing is extrapolated: asking for 1.0 when the last sample stands at 0.999 ends here, as
    // does an empty window.
    return std::unexpected(EvalReason::distance_not_bracketed);
}

MeasuredValue segment_duration(const RetainedWindow& window, double from, double to) {
    constexpr Unit unit = Unit::seconds;
    // Written so that NaN bounds, reversed or equal bounds and bounds outside the lap are refused
    // before any sample is read.
    if (!std::isfinite(from) || !std::isfinite(to) || from < 0.0 || !(from < to) || to > 1.0) {
        return MeasuredValue::unavailable(EvalReason::distance_not_bracketed, unit);
    }
    if (window.completeness.state != Completeness::complete || !window.completeness.limitations.empty()) {
        return MeasuredValue::unavailable(EvalReason::insufficient_coverage, unit);
    }
    // The end is looked up first, so its reason is the one reported when both lookups fail.
    const auto end = time_at_fraction(window, to);
    if (!end) return MeasuredValue::unavailable(end.error(), unit);
    const auto start = time_at_fraction(window, from);
    if (!start) return MeasuredValue::unavailable(start.error(), unit);
    const double duration = *end - *start;
    if (!std::isfinite(duration)) return MeasuredValue::unavailable(EvalReason::non_finite, unit);
    // Two bounds closer together than the matching tolerance can land on the same sample and give
    // 0, which is refused here.
    if (!(duration > 0.0)) return MeasuredValue::unavailable(EvalReason::clock_regressed, unit);
    return MeasuredValue::derived(duration, unit);
}

// Takes the window by value and moves its parts out. The window must own a digest, which is
// dereferenced unconditionally; the record may be null, and then no official time or validity is
// taken over.
RetainedWindow finish_retained_window(ObservationWindow window, const OfficialLapRecord* record) {
    RetainedWindow out;
    CompletenessRecord completeness = std::move(window.completeness);
    const bool continuity_known = window.header.continuity_known();

    // 1. Official facts: with unknown continuity only the validity is taken.
    if (record != nullptr) {
        out.official_validity = record->validity;
        if (continuity_known) {
            // The record's state replaces the window's own, but it can still be lowered to partial
            // in step 4.
            completeness.state = record->completeness;
            completeness.native_missed_ticks = record->native_missed_ticks;
            out.pit = record->pit;
            // Added before the later steps, so that it counts in the checks on benign limitations
            // and makes the window partial.
            if (record->discontinuity_count != 0) add_limitation(completeness.limitations, Limitation::context_discontinuity);
        }
    }

    // 2. Official time and its basis.
    live::ClockReading official_time = record != nullptr ? record->official_time : live::ClockReading{};
    TimingRecord timing;
    switch (official_time.origin) {
        case live::ClockOrigin::native: timing.basis = TimingBasis::native_publication; break;
        case live::ClockOrigin::derived:
            // A derived time is kept only while each limitation is benign. Otherwise the reading
            // is cleared as well, so that neither the lap duration nor the digest carries it.
            if (all_benign(completeness.limitations)) {
                timing.basis = TimingBasis::complete_source_clock;
            } else {
                timing.basis = TimingBasis::unavailable;
                official_time = live::ClockReading{};
            }
            break;
        case live::ClockOrigin::unavailable: timing.basis = TimingBasis::unavailable; break;
    }

    // 3. The duration bracket stands in for native ticks only where continuity is unknown.
    if (!continuity_known && window.opening.valid && window.closing.valid && all_benign(completeness.limitations)) {
        // The widest and narrowest durations the two clock ranges allow. An opening of 10.0 to
        // 10.1 and a closing of 100.0 to 100.2 give 89.9 to 90.2, with a span of 90.1 between the
        // upper ends.
        const double lower = window.closing.lower - window.opening.upper;
        const double upper = window.closing.upper - window.opening.lower;
        const double span = window.closing.upper - window.opening.upper;
        if (lower > 0.0 && std::isfinite(upper) && span > 0.0 && span <= upper) {
            timing.bracket = DurationBracket{lower, upper};
        }
    }

    // 4. Any limitation makes the window partial.
    if (!completeness.limitations.empty()) completeness.state = Completeness::partial;

    // 5. Lap summary metrics.
    const bool positive_time = std::isfinite(official_time.seconds) && official_time.seconds > 0.0;
    // A native time that is zero, negative or not finite keeps its timing basis but gives no lap
    // duration.
    if (official_time.origin == live::ClockOrigin::native && positive_time) {
        out.lap_duration = MeasuredValue::measured(official_time.seconds, Unit::seconds);
    } else if (official_time.origin == live::ClockOrigin::derived && positive_time) {
        out.lap_duration = MeasuredValue::derived(official_time.seconds, Unit::seconds);
    } else {
        out.lap_duration = MeasuredValue::unavailable(EvalReason::duration_unattributed, Unit::seconds);
    }
    const auto lower_than = [](double a, double b) { return a < b; };
    const auto higher_than = [](double a, double b) { return a > b; };
    // A partial window may have missed the very moment of an extreme, so no metric is computed
    // from it.
    if (completeness.state != Completeness::complete || !completeness.limitations.empty()) {
        out.min_speed = MeasuredValue::unavailable(EvalReason::insufficient_coverage, Unit::metres_per_second);
        out.max_speed = MeasuredValue::unavailable(EvalReason::insufficient_coverage, Unit::metres_per_second);
        out.max_brake = MeasuredValue::unavailable(EvalReason::insufficient_coverage, Unit::ratio);
        out.brake_throttle_overlap = MeasuredValue::unavailable(EvalReason::insufficient_coverage, Unit::ratio);
    } else {
        out.min_speed = extreme_reading(window.samples, &SampleRecord::speed, Unit::metres_per_second, lower_than);
        out.max_speed = extreme_reading(window.samples, &SampleRecord::speed, Unit::metres_per_second, higher_than);
        out.max_brake = extreme_reading(window.samples, &SampleRecord::brake, Unit::ratio, higher_than);
        out.brake_throttle_overlap = brake_throttle_overlap(window.samples);
    }

    // 6. The closing fragments of the provenance digest.
    core::Sha256& digest = *window.digest;
    const core::Json time_json = live::serialize_clock_reading(official_time);
    // The order and grouping of these fragments are part of the digest. They are written after all
    // steps that alter the completeness, the official time or the timing, so the digest covers the
    // final values.
    digest_json_fragment(digest, completeness_json(completeness));
    digest_json_fragment(digest, core::Json::array({time_json, live::serialize_validity(out.official_validity),
                                           live::serialize_pit_observation(out.pit)}));
    digest_json_fragment(digest, core::Json::array({time_json, timing_record_json(timing)}));
    const core::Sha256Digest finished = digest.finish();

    // 7. Assembly.
    out.header = std::move(window.header);
    // Moved only now, because the metrics and the digest above still read it.
    out.completeness = std::move(completeness);
    out.timing = timing;
    out.official = std::move(window.official);
    out.provenance_digest = core::to_hex(finished);
    out.samples = std::move(window.samples);
    return out;
}

}  // namespace zv::kernel

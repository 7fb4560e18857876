/*
 * Turns observed frames into clock brackets for laps, and separately sums up retained windows as
 * lap times with lower and upper bounds. The tracker compares each usable frame with the one
 * before it: a crossing closes the pending start and opens the next, while a break in the sequence
 * clears the tracker, finished brackets included. Inputs must therefore be passed in the order
 * they were observed. The population does not read those brackets; it takes its bounds from the
 * metrics tracker's records or, failing that, from the window's own lap duration, and is then
 * rendered as JSON.
 */
#include "kernel/native/native_clock_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

// A frame the tracker may bracket with: known continuity, guard-verified
// coherence and the simulator's own session time.
std::optional<double> bracket_usable_time(const live::LiveFrame& frame, std::uint64_t scope) {
    if (scope == 0 || frame.continuity_unknown || frame.coherence != live::GuardState::guard_verified) {
        return std::nullopt;
    }
    return native_session_time(frame);
}

// The caller must have checked that previous_frame is set, as it is dereferenced here. Track, car
// and identity are compared besides epoch and scope, so that the two sides of a crossing cannot
// come from different contexts.
bool same_bracket_context(const ClockBoundTracker& tracker, const live::LiveFrame& frame,
                          const ObservationEpoch& epoch, std::uint64_t scope) {
    const live::LiveFrame& previous = *tracker.previous_frame;
    return tracker.previous_epoch == epoch && tracker.previous_scope == scope &&
           previous.simulator() == frame.simulator() && previous.track_name == frame.track_name &&
           previous.car_name == frame.car_name && previous.track_config == frame.track_config &&
           previous.identity == frame.identity;
}

// Opens a lap at the first frame after a crossing: `upper` is this frame's session time, `lower`
// that of the frame before. The lap is filed under the counter value that will stand once it is
// finished, so with 4 laps completed it expects 5. The largest counter value is kept instead of
// wrapping to 0.
StartBracket start_bracket_of(const live::LiveFrame& frame, const ObservationEpoch& epoch, std::uint64_t scope,
                              double lower, double upper, std::uint32_t completed) {
    return StartBracket{
        .session_key = live::SessionKey{frame.session_unique_id, frame.session_num},
        .identity = frame.identity,
        .texts = session_texts_of(frame),
        .epoch = epoch,
        .scope = scope,
        .source_instance = frame.context_id,
        .start_tick = frame.tick,
        .start_acquisition_us = frame.published_stamp_us,
        .start_lower = lower,
        .start_upper = upper,
        .expected_lap = completed == std::numeric_limits<std::uint32_t>::max() ? completed : completed + 1,
    };
}

// The window's first sample must be the start frame and its last sample the last frame before the
// end crossing, matched on both tick and acquisition time. A window without an official lap
// record, known continuity or native ticks has no bracket.
bool bracket_belongs_to(const LapClockBracket& bracket, const RetainedWindow& window) {
    const WindowHeader& header = window.header;
    const StartBracket& start = bracket.start;
    if (start.epoch != header.epoch || start.scope != header.observation_scope_epoch) return false;
    if (!window.official || window.official->record.lap_number != start.expected_lap) return false;
    if (header.source_instance != start.source_instance || header.session_key != start.session_key) return false;
    if (header.identity != start.identity) return false;
    if (!header.continuity_known() || header.coherence != 0) return false;
    if (!header.first_native_tick || !header.last_native_tick) return false;
    return *header.first_native_tick == start.start_tick && header.first_acquisition_us == start.start_acquisition_us &&
           *header.last_native_tick == bracket.end_tick && header.last_acquisition_us == bracket.end_acquisition_us;
}

// ---- population ---------------------------------------------------------------------

bool population_limitation_allowed(Limitation flag, bool spatial) {
    // A missing track signal is tolerated only when a spatial observation backs the crossing;
    // other flags must be benign in themselves.
    return is_benign_limitation(flag) || (spatial && flag == Limitation::missing_track_signal);
}

struct PresenceVerdict {
    bool excluded = false;
    bool track_unknown = false;
    bool pit_unknown = false;
};

// One bad sample is enough to exclude the lap, and so are fewer than two samples. The unknown
// flags alone do not exclude it; they travel on with the observation.
PresenceVerdict presence_of(const RetainedWindow& window) {
    PresenceVerdict verdict;
    std::size_t samples = 0;
    window.samples.for_each([&](const SampleRecord& sample) {
        ++samples;
        // Signal 0 excludes the lap when the continuity is 0, and signal 1 excludes it unless the
        // continuity is 1, so 0 with 1 and 1 with 1 both pass.
        if ((sample.track_signal == 0 && sample.context_continuity == 0) ||
            (sample.track_signal == 1 && sample.context_continuity != 1)) {
            verdict.excluded = true;
        }
        if (sample.track_signal > 1) verdict.track_unknown = true;
        // With pit_state_unknown at 0, a non-zero in_pit_lane excludes the lap; at 1, only the
        // value 1 does, so an in_pit_lane of 2 passes.
        if ((sample.pit_state_unknown == 0 && sample.in_pit_lane != 0) ||
            (sample.pit_state_unknown == 1 && sample.in_pit_lane == 1)) {
            verdict.excluded = true;
        }
        if (sample.pit_state_unknown > 1) verdict.pit_unknown = true;
    });
    if (samples < 2) verdict.excluded = true;
    return verdict;
}

// Turns one window into an observation, or into nothing when a check fails. A matching metrics
// record takes precedence because it brings separate lower and upper bounds; without one the
// window's own duration is used.
std::optional<CrossingObservation> crossing_observation_of(const RetainedWindowView& view,
                                                           const NativeMetricsTracker* metrics) {
    const RetainedWindow& window = *view.window;
    std::optional<SpatialObservation> spatial;
    if (metrics != nullptr) {
        if (const auto found = find_lap_metrics(metrics->queue, window)) spatial = spatial_observation_of(*found, window);
        // When a tracker is given, a window of unknown continuity is kept only on the strength of
        // a matching metrics record.
        if (!window.header.continuity_known() && !spatial) return std::nullopt;
    }
    // Only an explicit invalid verdict drops the lap here; an unknown validity passes and is
    // counted by the caller. A single dropped or evicted sample also drops it.
    if (window.official_validity == live::Validity::invalid || window.completeness.transport_dropped_samples != 0 ||
        window.completeness.evicted_samples != 0) {
        return std::nullopt;
    }
    const bool has_spatial = spatial.has_value();
    if (!std::all_of(window.completeness.limitations.begin(), window.completeness.limitations.end(),
                     [&](Limitation flag) { return population_limitation_allowed(flag, has_spatial); })) {
        return std::nullopt;
    }
    CrossingObservation out;
    if (spatial) {
        out.seconds = spatial->observed;
        out.lower_seconds = spatial->lower;
        out.upper_seconds = spatial->upper;
        out.basis = CrossingBasis::observed_crossing_clock;
        out.crossing_proof_digest = spatial->proof_digest;
    } else {
        const MeasuredValue& duration = window.lap_duration;
        if (!duration.available() || !std::isfinite(duration.value) || !(duration.value > 0.0)) return std::nullopt;
        if (window.timing.basis == TimingBasis::native_publication) {
            out.basis = CrossingBasis::native_publication;
        } else if (window.timing.basis == TimingBasis::complete_source_clock) {
            out.basis = CrossingBasis::complete_source_clock;
        } else {
            return std::nullopt;
        }
        // A plain duration has no bracket, so the interval shrinks to a point: 90.5 s gives 90.5
        // for all three.
        out.seconds = out.lower_seconds = out.upper_seconds = duration.value;
    }
    // The negated comparisons make a NaN fail. `seconds` needs no finite test of its own, since it
    // has to lie between two finite bounds.
    if (!std::isfinite(out.lower_seconds) || !(out.lower_seconds > 0.0) || !std::isfinite(out.upper_seconds) ||
        !(out.lower_seconds <= out.seconds) || !(out.seconds <= out.upper_seconds)) {
        return std::nullopt;
    }
    const PresenceVerdict presence = presence_of(window);
    if (presence.excluded) return std::nullopt;
    out.reference = view.reference;
    out.input_digest = view.digest;
    out.official_validity = window.official_validity;
    out.limitations = window.completeness.limitations;
    out.track_presence_unknown = presence.track_unknown;
    out.pit_presence_unknown = presence.pit_unknown;
    return out;
}

// Catches overflow in the accumulated figures: an infinite or NaN result becomes unavailable with
// a reason instead of a number.
MeasuredValue population_seconds(double value) {
    if (!std::isfinite(value)) return MeasuredValue::unavailable(EvalReason::non_finite, Unit::seconds);
    return MeasuredValue::derived(value, Unit::seconds);
}

std::string_view crossing_basis_name(CrossingBasis basis) {
    switch (basis) {
        case CrossingBasis::native_publication: return "nativePublication";
        case CrossingBasis::complete_source_clock: return "completeSourceClock";
        case CrossingBasis::observed_crossing_clock: return "observedCrossingClock";
    }
    return "nativePublication";
}

core::Json crossing_observation_json(const CrossingObservation& observation) {
    core::Json limitations = core::Json::array();
    for (const Limitation flag : observation.limitations) limitations.push_back(limitation_name(flag));
    return core::Json{
        {"reference", evidence_ref_json(observation.reference)},
        {"inputDigest", observation.input_digest},
        {"crossingProofDigest", core::optional_json(observation.crossing_proof_digest)},
        {"basis", crossing_basis_name(observation.basis)},
        {"seconds", observation.seconds},
        {"lowerSeconds", observation.lower_seconds},
        {"upperSeconds", observation.upper_seconds},
        {"officialValidity", live::serialize_validity(observation.official_validity)},
        {"limitations", std::move(limitations)},
        {"trackPresenceUnknown", observation.track_presence_unknown},
        {"pitPresenceUnknown", observation.pit_presence_unknown},
    };
}

}  // namespace

// Drops the finished brackets together with the half-open one, so windows from before the break no
// longer find theirs. With the previous frame and readings gone, the next usable frame merely
// becomes the baseline.
void reset_clock_bounds(ClockBoundTracker& tracker) {
    tracker.pending.reset();
    tracker.previous_frame.reset();
    tracker.previous_epoch = ObservationEpoch{};
    tracker.previous_scope = 0;
    tracker.previous_readings.reset();
    tracker.brackets.clear();
}

// Moving from an optional leaves it engaged with a moved-from value, hence the explicit reset. A
// start that expects another lap is discarded, not put back.
std::optional<StartBracket> take_pending_start(std::optional<StartBracket>& pending, std::uint32_t lap) {
    std::optional<StartBracket> taken = std::move(pending);
    pending.reset();
    if (!taken || taken->expected_lap != lap) return std::nullopt;
    return taken;
}

// The early returns differ in effect: an input that is not an observation, or a frame without a
// usable clock, clears the tracker, whereas an observation without an observable frame or timing
// view adds nothing to it. The breaks found further down clear it and then keep the current frame
// as the new baseline.
void track_clock_bounds(ClockBoundTracker& tracker, const live::SinkMessage& input, const TimingView* timing,
                        std::uint64_t scope) {
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    if (observation == nullptr) {
        reset_clock_bounds(tracker);
        return;
    }
    // After dropped inputs the stored frame is no longer the direct predecessor, so it must go
    // before the current frame is compared.
    if (observation->starts_run || observation->dropped != 0) reset_clock_bounds(tracker);
    const live::LiveFrame* frame = observed_frame_of(input);
    if (frame == nullptr || timing == nullptr) return;
    const std::optional<double> now = bracket_usable_time(*frame, scope);
    if (!now) {
        reset_clock_bounds(tracker);
        return;
    }
    const ObservationEpoch epoch{observation->context.generation, observation->context.context_revision,
                                 simulator_byte(observation->context.selected_source)};
    const LapCounters readings{timing->completed_laps, timing->second_counter, timing->delivery_flags};

    if (tracker.previous_readings && tracker.previous_frame) {
        if (!same_bracket_context(tracker, *frame, epoch, scope)) {
            reset_clock_bounds(tracker);
        } else {
            const live::ObservationStep step = live::classify_observation_step(tracker.previous_frame.get(), *frame);
            // A repeated frame leaves the baseline and the readings as they were.
            if (step.kind == live::StepKind::same) return;
            const std::optional<double> before = native_session_time(*tracker.previous_frame);
            const LapStep lap = lap_step_of(*tracker.previous_readings, *timing);
            const bool advancing = before && *before < *now;
            // The two frames must be direct neighbours with a strictly rising session clock;
            // otherwise their times would not enclose the crossing.
            if (step.kind != live::StepKind::next || !advancing || lap == LapStep::broken) {
                reset_clock_bounds(tracker);
            } else if (lap == LapStep::crossing) {
                // Say the counter went from 4 to 5 between 100.00 s and 100.02 s, leaving a start
                // that expects 6. Going from 5 to 6 between 190.00 s and 190.02 s closes it, so
                // the lap lasted between 89.98 s and 90.02 s.
                if (auto start = take_pending_start(tracker.pending, timing->completed_laps)) {
                    const live::LiveFrame& previous = *tracker.previous_frame;
                    tracker.brackets.push(LapClockBracket{std::move(*start), previous.tick, previous.published_stamp_us,
                                                          *before, *now});
                }
                // The same crossing starts the following lap, whether or not one was finished.
                // This has to come after the take above, which would otherwise consume the new
                // start.
                tracker.pending = start_bracket_of(*frame, epoch, scope, *before, *now, timing->completed_laps);
            }
        }
    }
    // Also reached after a reset in the block above, which makes this frame the baseline for the
    // next comparison.
    tracker.previous_frame = observation->frame;
    tracker.previous_epoch = epoch;
    tracker.previous_scope = scope;
    tracker.previous_readings = readings;
}

std::optional<BracketBounds> find_clock_bracket(const CircularBuffer<LapClockBracket>& brackets,
                                                const RetainedWindow& window) {
    for (std::size_t i = 0; i < brackets.size(); ++i) {
        const LapClockBracket* bracket = brackets.at(i);
        if (bracket == nullptr || !bracket_belongs_to(*bracket, window)) continue;
        return BracketBounds{bracket->start.start_lower, bracket->start.start_upper, bracket->end_lower,
                             bracket->end_upper};
    }
    return std::nullopt;
}

// Works in two passes: the first refuses the whole set if one window is foreign to the epoch, the
// shared context or the snapshot, the second filters and accumulates. No figure is thus derived
// from a mixed set. The views must hold non-null windows.
ObservedCrossingPopulation observe_crossing_population(const std::vector<RetainedWindowView>& views,
                                                       const ObservationEpoch& epoch, std::uint64_t snapshot_revision,
                                                       const NativeMetricsTracker* metrics) {
    ObservedCrossingPopulation out;
    out.epoch = epoch;
    out.snapshot_revision = snapshot_revision;
    out.retained_observations = views.size();
    const MeasuredValue missing = MeasuredValue::unavailable(EvalReason::insufficient_observations, Unit::seconds);
    out.best_observed_seconds = out.best_lower_seconds = out.best_upper_seconds = missing;
    out.mean_observed_seconds = out.mean_lower_seconds = out.mean_upper_seconds = missing;
    out.observed_standard_deviation_seconds = missing;
    const auto refuse = [&](PopulationReason reason) {
        out.state = PopulationState::unavailable;
        out.reason = reason;
        return out;
    };
    if (views.size() > kMaxBlockViews || snapshot_revision == 0) return refuse(PopulationReason::population_unbound);
    // Having no views is an ordinary result, not a refusal: the default state and reason already
    // describe it.
    if (views.empty()) return out;

    const RetainedWindow& first = *views.front().window;
    for (const RetainedWindowView& view : views) {
        if (view.window->header.epoch != epoch || !window_context_check(first, *view.window, true)) {
            return refuse(PopulationReason::scope_changed);
        }
        // With snapshot revision 7, a view marked 0 or 8 refuses the set.
        const std::uint64_t revision = view.reference.snapshot_revision;
        if (revision < 1 || revision > snapshot_revision) return refuse(PopulationReason::population_unbound);
    }

    std::vector<std::string> seen;
    double best[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()};
    double mean[3] = {0.0, 0.0, 0.0};
    double squares = 0.0;
    for (const RetainedWindowView& view : views) {
        // A repeated digest is skipped without being counted, so eligible and excluded laps can
        // add up to less than the retained count.
        if (std::find(seen.begin(), seen.end(), view.digest) != seen.end()) continue;
        seen.push_back(view.digest);
        std::optional<CrossingObservation> kept = crossing_observation_of(view, metrics);
        if (!kept) {
            ++out.excluded_observations;
            continue;
        }
        if (kept->official_validity == live::Validity::unknown) ++out.official_unknown_observations;
        const double values[3] = {kept->seconds, kept->lower_seconds, kept->upper_seconds};
        // Running mean and sum of squared deviations, updated lap by lap. For 90, 92 and 94 s the
        // mean goes 90, 91, 92 and the squares 0, 2, 8, which gives a deviation of sqrt(8 / 2) = 2
        // s. The squares need the mean from both before and after the update, hence old_mean.
        const double n = static_cast<double>(out.observations.size() + 1);
        const double old_mean = mean[0];
        for (int i = 0; i < 3; ++i) {
            // Each minimum is taken on its own, so they may come from different laps: 90.0 within
            // 89.9 to 90.4 and 90.1 within 90.0 to 90.2 give 90.0, 89.9 and 90.2.
            best[i] = std::min(best[i], values[i]);
            mean[i] += (values[i] - mean[i]) / n;
        }
        squares += (values[0] - mean[0]) * (values[0] - old_mean);
        out.observations.push_back(std::move(*kept));
    }
    out.eligible_observations = out.observations.size();
    // If no lap qualified, the state stays empty, but the exclusion count is still reported.
    if (out.observations.empty()) return out;
    out.best_observed_seconds = population_seconds(best[0]);
    out.best_lower_seconds = population_seconds(best[1]);
    out.best_upper_seconds = population_seconds(best[2]);
    out.mean_observed_seconds = population_seconds(mean[0]);
    out.mean_lower_seconds = population_seconds(mean[1]);
    out.mean_upper_seconds = population_seconds(mean[2]);
    // Below three laps the spread stays unavailable. Dividing by n - 1 gives the sample deviation.
    if (out.observations.size() >= 3) {
        out.observed_standard_deviation_seconds =
            population_seconds(std::sqrt(squares / static_cast<double>(out.observations.size() - 1)));
    }
    out.state = PopulationState::partial;
    out.reason = PopulationReason::observational_only;
    return out;
}

// Both name tables are indexed by the numeric enum values, so their order has to follow the enum
// declarations; a new enum value without an entry would read past the end.
core::Json observed_crossing_population_json(const ObservedCrossingPopulation& population) {
    static constexpr std::string_view kStates[] = {"partial", "empty", "unavailable"};
    static constexpr std::string_view kReasons[] = {"observationalOnly", "insufficientObservations", "scopeChanged",
                                                    "populationUnbound"};
    core::Json observations = core::Json::array();
    for (const CrossingObservation& observation : population.observations) {
        observations.push_back(crossing_observation_json(observation));
    }
    return core::Json{
        {"schemaVersion", population.schema_version},
        {"kind", "nativeObservedCrossingPopulation"},
        {"policy", kObservedCrossingsPolicy},
        {"state", kStates[static_cast<std::size_t>(population.state)]},
        {"reason", kReasons[static_cast<std::size_t>(population.reason)]},
        {"sim", simulator_text(population.epoch.simulator)},
        {"generation", population.epoch.generation},
        {"contextRevision", population.epoch.context_revision},
        {"snapshotRevision", population.snapshot_revision},
        {"population", "retainedNativeCrossingObservationsNotOfficialLaps"},
        {"retainedObservations", population.retained_observations},
        {"eligibleObservations", population.eligible_observations},
        {"officialUnknownObservations", population.official_unknown_observations},
        {"excludedObservations", population.excluded_observations},
        {"observations", std::move(observations)},
        {"bestObservedSeconds", measured_value_json(population.best_observed_seconds)},
        {"bestLowerSeconds", measured_value_json(population.best_lower_seconds)},
        {"bestUpperSeconds", measured_value_json(population.best_upper_seconds)},
        {"meanObservedSeconds", measured_value_json(population.mean_observed_seconds)},
        {"meanLowerSeconds", measured_value_json(population.mean_lower_seconds)},
        {"meanUpperSeconds", measured_value_json(population.mean_upper_seconds)},
        {"observedStandardDeviationSeconds", measured_value_json(population.observed_standard_deviation_seconds)},
    };
}

}  // namespace zv::kernel

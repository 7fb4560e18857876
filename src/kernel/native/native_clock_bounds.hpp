#pragma once

// Native clock bounds: a simulator reports its lap count and session clock
// only at its own ticks, so a line crossing is known only to lie between two
// consecutive ticks. The tracker records, for every observed crossing, the
// session time of the last tick before it and of the first tick after it, and
// pairs the brackets of two successive crossings into the clock bracket of one
// lap. On request the retained windows of a snapshot are summarised into an
// observed crossing population (best and mean lap times with their bounds and
// spread): observational figures, never official lap times.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel_types.hpp"
#include "kernel/live_blocks.hpp"
#include "kernel/native/native_metrics.hpp"
#include "kernel/native/observation_state.hpp"
#include "core/json.hpp"
#include "live/analysis_sink.hpp"

namespace zv::kernel {

inline constexpr std::size_t kClockBracketCapacity = 8;
inline constexpr std::string_view kObservedCrossingsPolicy = "divuved-partial-observed-crossings-v1";

// The first half of a lap's bracket, taken from the frame after the crossing.
struct StartBracket {
    live::SessionKey session_key;
    std::optional<live::SessionIdentityDto> identity;
    SessionTexts texts;
    ObservationEpoch epoch;
    std::uint64_t scope = 0;
    std::uint64_t source_instance = 0;
    std::int64_t start_tick = 0;
    std::uint64_t start_acquisition_us = 0;
    double start_lower = 0.0;
    double start_upper = 0.0;
    std::uint32_t expected_lap = 0;
};

// One lap: the start bracket and the ticks around the end crossing.
struct LapClockBracket {
    StartBracket start;
    std::int64_t end_tick = 0;
    std::uint64_t end_acquisition_us = 0;
    double end_lower = 0.0;
    double end_upper = 0.0;
};

struct BracketBounds {
    double start_lower = 0.0;
    double start_upper = 0.0;
    double end_lower = 0.0;
    double end_upper = 0.0;

    bool operator==(const BracketBounds&) const = default;
};

struct ClockBoundTracker {
    std::optional<StartBracket> pending;
    live::SharedFrame previous_frame;
    ObservationEpoch previous_epoch;
    std::uint64_t previous_scope = 0;
    std::optional<LapCounters> previous_readings;
    CircularBuffer<LapClockBracket> brackets{kClockBracketCapacity};
};

void reset_clock_bounds(ClockBoundTracker& tracker);

// The per-input update; `timing` is the timing view of a frame input (null
// for a source-lost notice).
void track_clock_bounds(ClockBoundTracker& tracker, const live::SinkMessage& input, const TimingView* timing,
                        std::uint64_t scope);

// Takes the pending start out; hands it back only when it expects `lap`.
std::optional<StartBracket> take_pending_start(std::optional<StartBracket>& pending, std::uint32_t lap);

// The bracket of a retained window, searched from the oldest entry.
std::optional<BracketBounds> find_clock_bracket(const CircularBuffer<LapClockBracket>& brackets,
                                                const RetainedWindow& window);

enum class PopulationState : std::uint8_t { partial = 0, empty = 1, unavailable = 2 };
enum class PopulationReason : std::uint8_t {
    observational_only = 0,
    insufficient_observations = 1,
    scope_changed = 2,
    population_unbound = 3,
};
enum class CrossingBasis : std::uint8_t { native_publication = 0, complete_source_clock = 1, observed_crossing_clock = 2 };

struct CrossingObservation {
    EvidenceRef reference;
    std::string input_digest;
    std::optional<std::string> crossing_proof_digest;
    CrossingBasis basis = CrossingBasis::native_publication;
    double seconds = 0.0;
    double lower_seconds = 0.0;
    double upper_seconds = 0.0;
    live::Validity official_validity = live::Validity::unknown;
    std::vector<Limitation> limitations;
    bool track_presence_unknown = false;
    bool pit_presence_unknown = false;
};

struct ObservedCrossingPopulation {
    std::uint8_t schema_version = 1;
    PopulationState state = PopulationState::empty;
    PopulationReason reason = PopulationReason::insufficient_observations;
    ObservationEpoch epoch;
    std::uint64_t snapshot_revision = 0;
    std::uint64_t retained_observations = 0;
    std::uint64_t eligible_observations = 0;
    std::uint64_t official_unknown_observations = 0;
    std::uint64_t excluded_observations = 0;
    std::vector<CrossingObservation> observations;
    MeasuredValue best_observed_seconds;
    MeasuredValue best_lower_seconds;
    MeasuredValue best_upper_seconds;
    MeasuredValue mean_observed_seconds;
    MeasuredValue mean_lower_seconds;
    MeasuredValue mean_upper_seconds;
    MeasuredValue observed_standard_deviation_seconds;
};

// `metrics` is the snapshot's copy of the native metrics tracker, or null.
ObservedCrossingPopulation observe_crossing_population(const std::vector<RetainedWindowView>& views,
                                                       const ObservationEpoch& epoch, std::uint64_t snapshot_revision,
                                                       const NativeMetricsTracker* metrics);

core::Json observed_crossing_population_json(const ObservedCrossingPopulation& population);

}  // namespace zv::kernel

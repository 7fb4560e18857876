#pragma once

// The laps driven since the driver froze a captured lap as a spatial
// reference, compared with it over the chosen stretch of the lap: per-lap
// windows and a verdict, the delta of the last closed window for the segment
// widget, and the objective widget's evidence. Each readout is either
// available or says why not.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "kernel/programme/live_objective.hpp"
#include "kernel/programme/objective_judgement.hpp"
#include "live/publisher.hpp"
#include "readout/frame/readout_freshness.hpp"

namespace zv::readout {

inline constexpr std::string_view kFrozenDeltaMethod = kernel::kObjectivePolicy;
inline constexpr std::string_view kFrozenDeltaPolicy = kernel::kObjectiveVerdictScope;
inline constexpr std::string_view kSegmentDeltaKind = "nativeSelectedSegmentDelta";
inline constexpr std::string_view kSegmentDeltaBasis = "lastClosedObservationAgainstExplicitFrozenSpatialReference";
inline constexpr std::string_view kObjectiveEvidenceKind = "nativeSpatialObjective";
inline constexpr std::string_view kObjectiveVerdictScope = "retainedObservationsNotCausalEvidence";
inline constexpr double kMaxWindowDeltaSeconds = 604800.0;

// Whether the frozen reference applies to the frame.
enum class FrozenScope : std::uint8_t { none = 0, missing = 1, scope_changed = 2, inactive = 3 };

std::string_view frozen_scope_text(FrozenScope scope);

// One captured lap compared with the reference.
struct DeltaWindow {
    std::string identity;  // the lap's evidence digest
    kernel::MeasuredValue delta;
    bool eligible = false;
    bool within_tolerance = false;
    live::Validity official_validity = live::Validity::unknown;
    kernel::ObjectiveReason reason = kernel::ObjectiveReason::none;
};

struct FrozenDeltaResult {
    FrozenScope scope = FrozenScope::missing;
    bool with_reference = false;  // false: computed without one
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    double tolerance_s = 0.0;
    std::uint64_t required_observations = 0;
    kernel::ObjectivePopulation population = kernel::ObjectivePopulation::officially_valid;
    std::vector<DeltaWindow> windows;  // oldest first, at most 8
    std::uint64_t eligible = 0;
    std::uint64_t matching = 0;
    std::uint64_t official_unknown = 0;
    kernel::ObjectiveEvidenceState state = kernel::ObjectiveEvidenceState::collecting;
    kernel::ObjectiveReason reason = kernel::ObjectiveReason::insufficient_observations;
    // What it was made for.
    std::uint64_t account_epoch = 0;
    kernel::ObservationEpoch context;
    std::uint64_t objective_revision = 0;
    bool frame_stale = false;
    std::string_view method = kFrozenDeltaMethod;
    std::string_view policy = kFrozenDeltaPolicy;
};

// `store` is a copy of the objective store; `laps` the captured laps of the
// session as the kernel offers them.
FrozenDeltaResult frozen_delta_result(const kernel::ObjectiveStore& store, const live::LiveStatusDto& status,
                                      std::uint64_t account_epoch, std::span<const kernel::SharedRetainedWindow> laps);

// The last result and what it was computed from, so that a frame with the
// same laps, objective revision and scope reuses it.
struct FrozenDeltaCacheEntry {
    std::vector<std::string> lap_digests;
    std::uint64_t objective_revision = 0;
    std::uint64_t account_epoch = 0;
    kernel::ObservationEpoch context;
    bool frame_stale = false;
    FrozenDeltaResult result;
};

using FrozenDeltaCache = core::async::Mutex<std::optional<FrozenDeltaCacheEntry>>;

// What the overlay frames share with the live objective commands: the store
// the commands freeze the reference into (with the account epoch it answers),
// the analysis host state whose revision every change of that store
// advances, and the frames' last frozen-delta result.
struct StrategyHostState {
    std::shared_ptr<kernel::ObjectiveHost> objectives;
    std::shared_ptr<kernel::AnalysisHostState> analysis;
    FrozenDeltaCache frozen_delta{};
};

// The frame's frozen-delta result from the objective store and the cache,
// each lock tried without waiting and never both at once. An objective the
// frame shows to be of another account epoch or live context is dropped
// first, as the commands drop it. None when a lock is busy or poisoned, when
// the store's revision can no longer advance, or when the objective changed
// while the result was made.
std::optional<FrozenDeltaResult> frame_frozen_delta(StrategyHostState& state, const live::LiveStatusDto& status,
                                                    std::uint64_t account_epoch,
                                                    std::span<const kernel::SharedRetainedWindow> laps);

// Why the segment widget has no delta, and for a delta it has, that no
// semantic map of the track backs the stretch.
enum class SemanticMapState : std::uint8_t {
    no_selected_reference = 0,
    source_stale = 1,
    scope_changed = 2,
    invalid_model = 3,
    no_closed_observation = 4,
    observation_rejected = 5,
    semantic_map_unavailable = 6,
};

std::string_view semantic_map_state_text(SemanticMapState state);

struct SegmentDelta {
    live::FreshnessLease freshness;
    bool partial = false;  // the stretch was not observed whole
    bool continuity_known = false;
    live::GuardState coherence = live::GuardState::unknown;
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    kernel::MeasuredValue delta;
    bool criterion_eligible = false;
    bool official_validity_unknown = false;
    kernel::ObjectiveReason native_reason = kernel::ObjectiveReason::none;
    SemanticMapState semantic_map = SemanticMapState::semantic_map_unavailable;
};

// What the readouts check the result against: the frame's scope and
// freshness.
struct FrozenReadoutScope {
    std::uint64_t account_epoch = 0;
    kernel::ObservationEpoch context;
    std::uint64_t objective_revision = 0;
    live::FreshnessLease frame_lease;
    bool continuity_known = false;
    live::GuardState coherence = live::GuardState::unknown;
    bool session_kind_known = false;
    FreshnessItem result_freshness;  // the frame result's
};

std::expected<SegmentDelta, SemanticMapState> segment_delta(const std::optional<FrozenDeltaResult>& result,
                                                              const FrozenReadoutScope& scope);

struct ObjectiveEvidence {
    live::FreshnessLease freshness;
    std::uint64_t objective_revision = 0;
    kernel::ObjectiveEvidenceState state = kernel::ObjectiveEvidenceState::collecting;
    kernel::ObjectiveReason reason = kernel::ObjectiveReason::none;
    kernel::ObjectivePopulation population = kernel::ObjectivePopulation::officially_valid;
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    double max_delta_seconds = 0.0;
    std::uint64_t required_observations = 0;
    std::uint64_t eligible_observations = 0;
    std::uint64_t matching_observations = 0;
    std::uint64_t official_unknown_observations = 0;
    std::optional<double> last_eligible_delta_s;
};

// None unless every check holds; the objective widget then has nothing to show.
std::optional<ObjectiveEvidence> objective_evidence(const std::optional<FrozenDeltaResult>& result,
                                                    const FrozenReadoutScope& scope);

}  // namespace zv::readout

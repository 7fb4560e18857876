#pragma once

// The live objective as the store keeps it and the reasons a lap or a request
// is refused: what the objective commands and the judgement of retained laps
// both name, in a header of their own so that the judgement does not reach
// back into the commands.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/kernel_types.hpp"
#include "kernel/live_blocks.hpp"
#include "kernel/scoring/window_checks.hpp"

namespace zv::kernel {

inline constexpr std::string_view kObjectivePolicy = "frozen-spatial-delta-observational-v1";
inline constexpr std::string_view kObjectiveVerdictScope = "observationalFrozenReferenceLastEligibleWindow";
// The largest integer exact in JSON.
inline constexpr std::uint64_t kMaxObjectiveRevision = 9'007'199'254'740'991;
inline constexpr std::size_t kMaxObjectiveLaps = 8;
inline constexpr double kMaxObjectiveDeltaSeconds = 60.0;

enum class ObjectiveReason : std::uint8_t {
    none = 0,
    invalid_configuration = 1,
    reference_missing = 2,
    reference_unbound = 3,
    scope_mismatch = 4,
    compatibility_unavailable = 5,
    coverage_insufficient = 6,
    pit_coverage_unknown = 7,
    pit_visited = 8,
    official_validity_unknown = 9,
    officially_invalid = 10,
    before_frozen_reference = 11,
    duplicate_evidence = 12,
    native_continuity_unknown = 13,
    coherence_unverified = 14,
    segment_unavailable = 15,
    insufficient_observations = 16,
};

enum class ObjectivePopulation : std::uint8_t { officially_valid = 0, observed_complete = 1 };
enum class ObjectiveCompatibility : std::uint8_t { canonical_exact = 0, same_verified_source_context = 1 };

struct LiveObjective {
    std::uint64_t account_epoch = 0;
    ObservationEpoch context;
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    EvidenceRef reference;
    // The frozen reference lap; kept readable after the kernel lets it go.
    RetainedWindowView frozen;
    double max_delta_seconds = 0.0;
    std::uint64_t required_observations = 0;
    ObjectivePopulation population = ObjectivePopulation::officially_valid;
    ObjectiveCompatibility compatibility = ObjectiveCompatibility::canonical_exact;
};

}  // namespace zv::kernel

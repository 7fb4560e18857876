#pragma once

// The live objective's judgement of the retained laps against its frozen
// reference, for readers outside the objective commands: the overlay's
// frozen-delta readouts judge the same laps the same way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/live_blocks.hpp"
#include "kernel/programme/objective_types.hpp"
#include "kernel/scoring/window_checks.hpp"
#include "live/publisher.hpp"

namespace zv::kernel {

enum class ObjectiveEvidenceState : std::uint8_t {
    collecting = 0,
    criterion_met_observation = 1,
    criterion_not_met_observation = 2,
    unavailable = 3,
    incompatible = 4,
};

std::string_view objective_evidence_state_text(ObjectiveEvidenceState state);

// One retained lap as the judgement saw it.
struct ObjectiveObservation {
    EvidenceRef reference;
    std::string digest;
    MeasuredValue delta;
    bool eligible = false;
    bool matching = false;
    ObjectiveReason reason = ObjectiveReason::none;
    live::Validity official_validity = live::Validity::unknown;
};

struct ObjectiveModel {
    ObjectiveEvidenceState state = ObjectiveEvidenceState::collecting;
    ObjectiveReason reason = ObjectiveReason::insufficient_observations;
    std::vector<CompatibilityLimitation> limitations;
    std::uint64_t eligible = 0;
    std::uint64_t matching = 0;
    std::uint64_t official_unknown = 0;
    std::vector<ObjectiveObservation> observations;  // oldest lap first
};

// The status is current: active with a fresh telemetry lease.
bool objective_snapshot_current(const live::LiveStatusDto& status);
// The objective was set under this account epoch and live context.
bool objective_in_scope(const LiveObjective& objective, std::uint64_t account_epoch, const live::LiveStatusDto& status);

// The verified-source policy: the stricter context check.
bool objective_strict(ObjectiveCompatibility compatibility);
// A delta measured or derived, not missing.
bool value_available(const MeasuredValue& value);
// Why a retained lap cannot count for the population; none when it can.
ObjectiveReason lap_eligibility(const RetainedWindow& lap, ObjectivePopulation population);

ObjectiveModel judge_objective(const LiveObjective& objective, const live::LiveStatusDto& status,
                               std::span<const SharedRetainedWindow> laps);

}  // namespace zv::kernel

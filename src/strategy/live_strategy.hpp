#pragma once

// The live fuel-stop strategy for the car on track now: how much racing is
// left, how far the fuel goes, how many stops, their lap windows, what each
// adds and costs. A pure function of the policy, the published live status,
// the native fuel and pit observations, the gathered evidence and the time;
// every input it did not observe itself is listed as an assumption, every
// value it cannot give is unknown with its reason, and a result whose inputs
// are not exact enough carries no plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "strategy/fuel_stop_planner.hpp"
#include "kernel/native/native_clock_bounds.hpp"
#include "kernel/native/native_observation.hpp"
#include "strategy/strategy_policy.hpp"
#include "live/publisher.hpp"

namespace zv::strategy {

inline constexpr std::string_view kLiveStrategyAlgorithm = "bounded-feasible-fuel-legs-v1";
inline constexpr std::string_view kNativeFuelWindowDomain = "native-eligible-fuel-window-mean-iracing-caution-screened-v2";
inline constexpr std::string_view kPartialFuelPopulation = "partialObservedFuelBracketsUnknownTrackAndContinuity";
inline constexpr std::string_view kManualFuelPopulation = "explicitManualLitresPerLap";

enum class StrategyState : std::uint8_t { estimated = 0, unknown = 1, infeasible = 2 };
enum class StopRecommendation : std::uint8_t {
    no_stop_required = 0,
    estimated_future_stop = 1,
    estimated_pit_this_lap = 2,
    unavailable = 3,
};

std::string_view strategy_state_text(StrategyState state);
std::string_view stop_recommendation_text(StopRecommendation recommendation);

// The kernel's current fuel observation, as the fuel-level anchor of a recommendation.
struct FuelLevelAnchor {
    kernel::ObservationEpoch epoch;
    kernel::ObservationScopeKeys keys;
    std::uint64_t stamp_us = 0;
    std::uint64_t revision = 0;
    double fuel_litres = 0.0;
    bool usable = false;
};

struct StrategyEvidence {
    std::uint64_t observed_at_us = 0;
    // The observation request of the status the evidence was gathered for.
    std::optional<kernel::ObservationRequest> request;
    std::optional<FuelLevelAnchor> anchor;
    std::optional<kernel::ObservedCrossingPopulation> crossings;
    std::optional<kernel::PartialFuelBrackets> brackets;
};

struct LiveStrategyResult {
    std::uint8_t schema_version = 1;
    std::string_view algorithm = kLiveStrategyAlgorithm;
    std::string_view policy_version = kStrategyPolicyVersion;
    std::uint64_t policy_revision = 0;
    std::optional<std::string> policy_digest;
    std::optional<StrategyPolicy> applied_policy;
    std::optional<std::string> consumption_evidence_digest;
    std::optional<std::string_view> consumption_population;
    live::SimulatorKind sim = live::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    StrategyState state = StrategyState::unknown;
    StrategyReason reason = StrategyReason::no_source;
    std::vector<StrategyReason> assumptions;
    live::FreshnessLease telemetry_freshness;  // not tracked: unavailable
    live::FreshnessLease session_freshness;
    std::optional<live::AdapterDto> adapter;
    bool continuity_unknown = true;
    live::GuardState coherence = live::GuardState::unknown;
    std::optional<StrategyPlan> plan;
    StopRecommendation recommendation = StopRecommendation::unavailable;
    StrategyReason recommendation_reason = StrategyReason::source_unqualified;
    live::LiveChannelValue virtual_energy_ratio;  // absent, "notPublished"
    StrategyEstimate energy_plan = StrategyEstimate::unknown(StrategyReason::energy_applicability_unverified);
    StrategyEstimate tyre_age_laps = StrategyEstimate::unknown(StrategyReason::tyre_change_not_observed);
    bool refuel_event_known = false;
    bool tyre_change_event_known = false;
};

// Never fails: every refusal is the result's reason.
LiveStrategyResult compute_live_strategy(const StrategyPolicy& policy, const live::LiveStatusDto& frame,
                                         const std::optional<kernel::FuelPitObservations>& observations,
                                         const StrategyEvidence& evidence, std::uint64_t now_us);

struct RacingLaps {
    std::uint32_t laps = 0;
    bool pace_known = false;
    double pace_seconds = 0.0;
};

std::expected<RacingLaps, StrategyReason> racing_laps_from_now(const live::LiveStatusDto& frame,
                                                               const kernel::FuelPitObservations& observations,
                                                               const StrategyPolicy& policy,
                                                               const kernel::ObservedCrossingPopulation* crossings,
                                                               std::vector<StrategyReason>& assumptions);

std::expected<double, StrategyReason> resolve_pace(const PacePolicy& pace, const live::LiveStatusDto& frame,
                                                   const kernel::ObservedCrossingPopulation* crossings,
                                                   std::vector<StrategyReason>& assumptions);

// Fresh: tracked, not stale and younger than its budget.
bool freshness_is_fresh(const live::FreshnessLease& lease);

}  // namespace zv::strategy

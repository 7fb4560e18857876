#pragma once

// The explicit assumptions under which the live strategy plans fuel stops:
// where litres per lap come from, the reserve, the race horizon, the tank,
// how many stops and in which windows, rounding of added fuel and what a
// stop costs. Nothing is defaulted: a policy is read whole, written in one
// compact form (its digest is taken over that text) and used only after
// `is_valid_strategy_policy` accepts it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace zv::strategy {

inline constexpr std::uint8_t kStrategyPolicySchemaVersion = 1;
inline constexpr std::string_view kStrategyPolicyVersion = "divuved-explicit-live-strategy-v1";
// Revisions travel in JSON: at most 2^53 - 1.
inline constexpr std::uint64_t kMaxStrategyRevision = 9'007'199'254'740'991ULL;

// ---- consumption ----
struct ConsumptionNativeEligibleLast {
    std::uint8_t count = 0;
    bool operator==(const ConsumptionNativeEligibleLast&) const = default;
};
struct ConsumptionPartialObservedLast {
    std::uint8_t count = 0;
    bool operator==(const ConsumptionPartialObservedLast&) const = default;
};
struct ConsumptionExplicitLitresPerLap {
    double value = 0.0;
    bool operator==(const ConsumptionExplicitLitresPerLap&) const = default;
};
using ConsumptionPolicy =
    std::variant<ConsumptionNativeEligibleLast, ConsumptionPartialObservedLast, ConsumptionExplicitLitresPerLap>;

// ---- pace of a time horizon ----
struct PaceObservedCrossingPopulation {
    bool operator==(const PaceObservedCrossingPopulation&) const = default;
};
struct PaceExplicitSeconds {
    double value = 0.0;
    bool operator==(const PaceExplicitSeconds&) const = default;
};
using PacePolicy = std::variant<PaceObservedCrossingPopulation, PaceExplicitSeconds>;

// ---- horizon ----
struct HorizonNativeLapLimit {
    bool operator==(const HorizonNativeLapLimit&) const = default;
};
struct HorizonNativeTimeLimit {
    PacePolicy pace;
    bool operator==(const HorizonNativeTimeLimit&) const = default;
};
struct HorizonEarlierOfNativeLimits {
    PacePolicy pace;
    bool operator==(const HorizonEarlierOfNativeLimits&) const = default;
};
struct HorizonExplicitRemainingLaps {
    std::uint32_t value = 0;
    bool operator==(const HorizonExplicitRemainingLaps&) const = default;
};
struct HorizonExplicitRemainingSeconds {
    double value = 0.0;
    PacePolicy pace;
    bool operator==(const HorizonExplicitRemainingSeconds&) const = default;
};
using HorizonPolicy = std::variant<HorizonNativeLapLimit, HorizonNativeTimeLimit, HorizonEarlierOfNativeLimits,
                                   HorizonExplicitRemainingLaps, HorizonExplicitRemainingSeconds>;

// ---- tank ----
struct TankNativeOnly {
    bool operator==(const TankNativeOnly&) const = default;
};
struct TankExplicitLitres {
    double value = 0.0;
    bool operator==(const TankExplicitLitres&) const = default;
};
using TankPolicy = std::variant<TankNativeOnly, TankExplicitLitres>;

// ---- rounding of added fuel ----
struct RoundingExactLitres {
    bool operator==(const RoundingExactLitres&) const = default;
};
struct RoundingCeilingIncrement {
    double litres = 0.0;
    bool operator==(const RoundingCeilingIncrement&) const = default;
};
using RefuelRounding = std::variant<RoundingExactLitres, RoundingCeilingIncrement>;

// The stop numbered `stop` (1-based) must fall after at least
// `earliest_lap_from_now` and at most `latest_lap_from_now` more racing laps.
struct StopWindowRule {
    std::uint8_t stop = 0;
    std::uint32_t earliest_lap_from_now = 0;
    std::uint32_t latest_lap_from_now = 0;
    bool operator==(const StopWindowRule&) const = default;
};

enum class ServiceOverlap : std::uint8_t { sequential, fuel_and_tyres_simultaneous };

struct ServicePolicy {
    std::optional<double> fuel_rate_litres_per_second;
    std::optional<double> fixed_stationary_seconds;
    bool change_tyres_each_stop = false;
    std::optional<double> tyre_service_seconds;
    ServiceOverlap overlap = ServiceOverlap::sequential;
    std::optional<double> pit_lane_loss_seconds;
    bool operator==(const ServicePolicy&) const = default;
};

struct StrategyPolicy {
    std::uint8_t schema_version = kStrategyPolicySchemaVersion;
    std::string policy_version{kStrategyPolicyVersion};
    std::uint64_t revision = 0;
    ConsumptionPolicy consumption;
    double reserve_laps = 0.0;
    std::uint32_t extra_racing_laps = 0;
    double overtime_seconds = 0.0;
    HorizonPolicy horizon;
    TankPolicy tank;
    std::optional<std::uint32_t> maximum_future_leg_laps;
    std::uint8_t required_remaining_stops = 0;
    std::uint8_t maximum_stops = 0;
    std::vector<StopWindowRule> stop_windows;
    bool refuel_allowed = false;
    RefuelRounding rounding;
    ServicePolicy service;
    bool operator==(const StrategyPolicy&) const = default;
};

// Reads the record from an object (or the array of its 16 values). Types
// and the key set are strict; ranges are left to validation.
std::expected<StrategyPolicy, core::JsonError> read_strategy_policy(const core::Json& value);

// The policy as a JSON value with its keys in writing order; absent optional
// numbers are null.
core::Json strategy_policy_json(const StrategyPolicy& policy);
// Compact text of `strategy_policy_json`, shortest round-trip floats, whole
// floats with ".0": the text the policy digest is taken over.
std::string write_strategy_policy(const StrategyPolicy& policy);

// Every range of the record; a pure predicate without a reason.
bool is_valid_strategy_policy(const StrategyPolicy& policy);

}  // namespace zv::strategy

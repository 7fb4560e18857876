#pragma once

// The strategy widget's readout: a copy of the fuel strategy the strategy
// worker computed, kept only while it provably belongs to the session, car,
// track and layout of the live frame, is internally consistent and has not
// outlived its budgets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/owner_scope.hpp"
#include "live/publisher.hpp"
#include "readout/frame/readout_freshness.hpp"
#include "strategy/fuel_stop_planner.hpp"
#include "strategy/live_strategy.hpp"

namespace zv::readout {

inline constexpr std::string_view kStrategyReadoutSource = "explicitCurrentSessionStrategy";
inline constexpr std::string_view kStrategyReadoutMemory = "currentNativeContextMemoryOnly";
inline constexpr std::string_view kStrategyReadoutApplicability = "applicabilityUnverified";
inline constexpr std::string_view kStrategyReadoutChange = "changeNotObserved";
inline constexpr std::uint32_t kMaxStrategyTotalLaps = 100000;
inline constexpr std::size_t kMaxStrategyStops = 32;
inline constexpr double kMaxStrategyNumber = 1e12;
inline constexpr double kMaxStopLitres = 2000.0;
// Rounding of the amount to add may overshoot the capacity by this much.
inline constexpr double kStopCapacitySlack = 1e-9;

enum class StrategyReadoutReason : std::uint8_t {
    none = 0,
    plan_invalid = 1,
    scope_not_current = 2,  // owner, generation or scope not this frame's
    not_fresh = 3,          // the frame is not fresh, or the plan's budget is used up
    tyre_budget_used = 4,
    clock_before_plan = 5,
};

// What the strategy worker's slot holds for the frame step.
struct StrategyResultHandle {
    std::uint64_t made_for_generation = 0;
    std::uint64_t current_generation = 0;
    // The live session the strategy was computed for.
    std::optional<live::LiveSession> scope;
    std::shared_ptr<const strategy::LiveStrategyResult> result;
    // Live-clock microseconds when the plan was set.
    std::uint64_t set_at_us = 0;
    std::uint64_t plan_budget_ms = 0;
    // Only when the plan depends on the tyres.
    std::optional<std::uint64_t> tyre_budget_ms;
    // The account scope counter and the owner it was computed under, the key
    // of its request and the revision of the policy it was computed with.
    std::uint64_t account_epoch = 0;
    core::OwnerScope owner;
    std::string request_key;
    std::uint64_t policy_revision = 0;
    // Whether that policy is still the published one.
    std::function<bool()> alive;
};

// The two generations are equal and the key built now from the handle's
// owner and `status` is the handle's.
bool reference_key_matches(const StrategyResultHandle& handle, const live::LiveStatusDto& status);

struct StrategyReadoutRecord {
    strategy::StrategyPlan plan;
    // The worker's whole result, whose evidence and reasons the widget shows.
    std::shared_ptr<const strategy::LiveStrategyResult> result;
    std::string_view algorithm = strategy::kLiveStrategyAlgorithm;
    std::string_view source = kStrategyReadoutSource;
    std::string_view memory = kStrategyReadoutMemory;
    std::string_view applicability = kStrategyReadoutApplicability;
    std::string_view change = kStrategyReadoutChange;
    FreshnessItem plan_budget;
    std::optional<FreshnessItem> tyre_budget;
};

struct StrategyReadout {
    std::optional<StrategyReadoutRecord> record;
    StrategyReadoutReason reason = StrategyReadoutReason::scope_not_current;

    bool available() const { return record.has_value(); }
};

bool strategy_plan_is_valid(const strategy::LiveStrategyResult& result);
bool strategy_stops_are_valid(const std::vector<strategy::PlannedStop>& stops, double capacity,
                              std::uint32_t total_laps);
// The plan's scope against the live status: same generation, context and
// simulator, the status not older than the plan, the same continuity and
// coherence, and the same car, track and layout.
bool strategy_scope_matches(const StrategyResultHandle& handle, const live::LiveStatusDto& status);

StrategyReadout build_strategy_readout(const live::LiveStatusDto& status, const StrategyResultHandle& handle,
                                       std::uint64_t now_us);
void age_strategy_readout(StrategyReadout& readout, std::uint64_t elapsed_ms);

}  // namespace zv::readout

#pragma once

// The fuel, pit and strategy payloads of the fuel, pit and strategy widgets:
// the simulator's own fuel and pit evidence with the texts that name the
// method behind it, and the current session's fuel and stop plan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scoring/competition_record.hpp"
#include "live/frame.hpp"
#include "live/publisher.hpp"
#include "readout/frame/frame_result.hpp"
#include "readout/frame/native_payload_json.hpp"
#include "strategy/live_strategy.hpp"

namespace zv::readout {

struct SessionLimits {
    SessionRemaining<double> remaining_s;
    SessionRemaining<std::uint32_t> laps_remaining;

    bool operator==(const SessionLimits&) const = default;
};

// Litres per lap derived from the evidence, or why there is none.
struct ConsumptionEstimate {
    std::optional<double> litres_per_lap;
    kernel::CompetitionLimitation reason = kernel::CompetitionLimitation::ConsumptionUnavailable;
};

struct FuelObservationPayload {
    live::FreshnessLease freshness;
    live::FreshnessLease session_freshness;
    live::LiveChannelValue current_litres;
    live::LiveChannelValue capacity_litres;
    live::LiveChannelValue virtual_energy_ratio;
    ConsumptionEstimate mean_consumption;
    std::uint64_t eligible_lap_windows = 0;
    std::string_view population = kFuelObservationPopulation;
    std::string_view planning = kFuelObservationPolicy;
    std::string_view energy_planning = kFuelObservationApplicability;
    std::optional<SessionLimits> session_limits;
};

struct PitObservationPayload {
    live::FreshnessLease freshness;
    live::FreshnessLease session_freshness;
    live::LiveChannelValue current;
    std::vector<NativePitVisit> intervals;
    live::LiveChannelValue service_active;
    std::string_view population = kPitObservationMethod;
    std::string_view refuel_event = kPitObservationNotPublished;
    std::string_view tyre_change_event = kPitObservationNotPublished;
};

// The strategy widget's view of the current plan: the strategy result as the
// worker computed it, with the texts that say where it comes from.
struct StrategyView {
    std::string_view kind = kStrategyReadoutSource;
    std::string_view retention = kStrategyReadoutMemory;
    bool requires_fresh_session = true;
    std::string_view energy_planning = kStrategyReadoutApplicability;
    std::string_view tyre_age = kStrategyReadoutChange;
    strategy::LiveStrategyResult result;
};

// The session limits' form of what is left writes not known as "unavailable".
void write_json(FrameJson& out, const FuelObservationPayload& fuel);
void write_json(FrameJson& out, const PitObservationPayload& pit);
void write_json(FrameJson& out, const StrategyView& view);

}  // namespace zv::readout

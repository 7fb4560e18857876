/*
 * Turns one set of fuel and pit observations into nested JSON. The last function writes the outer
 * object and calls the smaller serializers for the fuel block, the pit passages, the session
 * limits and the limitation codes; these share one helper for plain numbers and one for estimates.
 * Nothing here keeps state or derives a new measure: availability, staleness and reasons were
 * settled when the observations were collected, and this code picks the shape that shows them.
 */
#include "kernel/fuel/fuel_pit_json.hpp"

#include <cmath>

#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

using core::Json;

// Three shapes, told apart by "availability": a bounded limit has a value, an unlimited one has
// neither value nor reason, an unavailable one has a reason. With `laps` set the value is cut to a
// whole number, so 30.0 is written as the integer 30; the cast needs a value within the range of a
// signed 32-bit integer.
Json fuel_limit_json(const live::SessionLimit& limit, bool laps) {
    switch (limit.state) {
        case live::LimitState::valid: {
            Json value = laps ? Json(static_cast<std::int32_t>(limit.value)) : finite_number_json(limit.value);
            return Json{{"availability", "bounded"}, {"value", std::move(value)}};
        }
        case live::LimitState::unbounded: return Json{{"availability", "unlimited"}};
        // Leaves the switch for the shared return below, which needs the issue text.
        case live::LimitState::invalid: break;
    }
    return Json{{"availability", "unavailable"}, {"reason", live::channel_issue_text(limit.issue)}};
}

// The caller chooses the JSON type of the value; the pit channels go through the same live
// serializer with an integer or a boolean.
Json fuel_channel_number(const live::LiveChannelValue& channel) {
    return live::live_channel_json(channel, finite_number_json(channel.value));
}

}  // namespace

// JSON has no notation for NaN or infinity, so null stands in for them.
Json finite_number_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json serialize_fuel_reason(CompetitionLimitation reason) { return Json(competition_limitation_text(reason)); }

// The presence of the value decides, not the reason: a derived estimate also carries a filler
// reason, which is left out here. A present but non-finite value stays "derived" with a null
// value.
Json serialize_fuel_estimate(const FuelEstimate& estimate) {
    if (estimate.value) return Json{{"origin", "derived"}, {"value", finite_number_json(*estimate.value)}};
    return Json{{"origin", "unavailable"}, {"reason", serialize_fuel_reason(estimate.reason)}};
}

Json serialize_session_limit(const live::SessionLimit& limit) { return fuel_limit_json(limit, false); }

Json serialize_lap_limit(const live::SessionLimit& limit) { return fuel_limit_json(limit, true); }

Json serialize_lap_windows(const std::vector<NativeFuelWindow>& windows) {
    Json out = Json::array();
    for (const NativeFuelWindow& w : windows) {
        out.push_back(Json{{"lapCounter", w.lap_counter},
                           {"population", w.population},
                           {"observedSamples", w.observed_samples},
                           {"consumedLitres", serialize_fuel_estimate(w.consumed_litres)},
                           {"startFuelLitres", finite_number_json(w.start_fuel_litres)},
                           {"endFuelLitres", finite_number_json(w.end_fuel_litres)},
                           {"snapshotRevision", w.snapshot_revision}});
    }
    return out;
}

// The passage records are stamped with the caller's revision, so every entry of one answer names
// the same snapshot.
Json serialize_pit_observations(const std::vector<PitPassageRecord>& passages, std::uint64_t snapshot_revision) {
    Json out = Json::array();
    for (const PitPassageRecord& p : passages) {
        out.push_back(Json{{"population", p.evidence},
                           {"entryClockLowerS", finite_number_json(p.entry_lower_s)},
                           {"entryClockUpperS", finite_number_json(p.entry_upper_s)},
                           {"exitClockLowerS", finite_number_json(p.exit_lower_s)},
                           {"exitClockUpperS", finite_number_json(p.exit_upper_s)},
                           {"durationLowerS", finite_number_json(p.duration_lower_s)},
                           {"durationUpperS", finite_number_json(p.duration_upper_s)},
                           {"coverageVerified", p.coverage_verified},
                           {"snapshotRevision", snapshot_revision}});
    }
    return out;
}

Json serialize_session_limits(const FuelPitSessionLimits& limits) {
    const auto& flags = limits.pit_service_requested_flags;
    const auto& active = limits.pit_service_active;
    return Json{{"durationS", serialize_session_limit(limits.duration_s)},
                {"remainingS", serialize_session_limit(limits.remaining_s)},
                {"maxLaps", serialize_lap_limit(limits.max_laps)},
                {"lapsRemaining", serialize_lap_limit(limits.laps_remaining)},
                {"pitServiceRequestedFlags",
                 live::live_channel_json(flags, Json(static_cast<std::uint32_t>(flags.value)))},
                {"pitServiceActive", live::live_channel_json(active, Json(active.value != 0.0))}};
}

Json serialize_fuel_limitations(const std::vector<CompetitionLimitation>& limitations) {
    Json out = Json::array();
    for (const CompetitionLimitation code : limitations) out.push_back(serialize_fuel_reason(code));
    return out;
}

// Energy planning, refuel and tyre change are bare reason codes rather than estimates. The
// collector leaves them at the defaults of the struct, so they say why no such value is offered.
Json serialize_fuel_observations(const FuelPitObservations& o) {
    return Json{{"currentLitres", fuel_channel_number(o.current_litres)},
                {"capacityLitres", fuel_channel_number(o.capacity_litres)},
                {"tankFillRatio", serialize_fuel_estimate(o.tank_fill_ratio)},
                {"virtualEnergyRatio", fuel_channel_number(o.virtual_energy_ratio)},
                {"energyPlanning", serialize_fuel_reason(o.energy_planning)},
                {"adjacentObservedDecreaseLitres", serialize_fuel_estimate(o.adjacent_observed_decrease)},
                {"eligibleLapWindows", serialize_lap_windows(o.windows)},
                {"meanConsumptionLitresPerLap", serialize_fuel_estimate(o.mean_consumption)},
                {"observedFuelIncreases", o.observed_fuel_increases},
                {"refuelEvent", serialize_fuel_reason(o.refuel_event)},
                {"tyreChangeEvent", serialize_fuel_reason(o.tyre_change_event)}};
}

// The suspended flag, the source session and the plain float readings are not written; suspension
// shows through the limitations and the stale channels. Session limits are null when the collector
// found none for the simulator.
Json fuel_pit_observations_json(const FuelPitObservations& o) {
    return Json{{"schemaVersion", o.schema_version},
                {"sim", live::serialize_simulator_kind(o.sim)},
                {"generation", o.generation},
                {"contextRevision", o.context_revision},
                {"snapshotRevision", o.snapshot_revision},
                {"algorithm", o.algorithm},
                {"policy", o.policy},
                {"telemetryFreshness", live::live_freshness_json(o.telemetry_freshness)},
                {"sessionFreshness", live::live_freshness_json(o.session_freshness)},
                {"adapter", live::serialize_adapter(o.adapter)},
                {"nativeContinuity", live::serialize_known(o.continuity_unknown)},
                {"coherence", live::serialize_guard_state(o.coherence)},
                {"fuel", serialize_fuel_observations(o)},
                {"pitCurrent", live::live_channel_json(o.pit_current, Json(o.pit_current.value != 0.0))},
                {"pitObservations", serialize_pit_observations(o.pit_passages, o.snapshot_revision)},
                {"interruptedWindows", o.interrupted_windows},
                {"sessionLimits", o.session_limits ? serialize_session_limits(*o.session_limits) : Json(nullptr)},
                {"limitations", serialize_fuel_limitations(o.limitations)}};
}

}  // namespace zv::kernel

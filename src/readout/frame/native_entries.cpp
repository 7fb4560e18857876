/*
 * Turns the readout's committed state into the values that overlay entries carry: positions
 * tables, fuel and pit observations, session limits and strategy. Each conversion builds a fresh
 * value from its arguments and keeps no state between calls. Positions come from the committed
 * rows alone, and a table that cannot be built is returned as a reason instead. Fuel and pit
 * payloads combine two inputs, the kernel record for leases and raw channels and the native
 * observation for ages, accepted figures and policies. The helpers in the unnamed namespace
 * translate reasons, coherence codes, leases and readings for these conversions.
 */
#include "readout/frame/native_entries.hpp"

namespace zv::readout {

namespace {

// The scoring codes name the positions reasons in the same order.
NativeUnavailableReason entries_positions_reason(StandingsReason reason) {
    // Maps by offset: a reason whose number is 2 becomes the enumerator two places after
    // scoring_not_provided. Inserting or reordering an enumerator in only one of the two enums
    // would silently report the wrong reason, as the cast checks nothing.
    return static_cast<NativeUnavailableReason>(static_cast<std::uint8_t>(NativeUnavailableReason::scoring_not_provided) +
                                                static_cast<std::uint8_t>(reason));
}

// Any byte above the number of unknown reads as unknown, so the cast cannot yield a state past it.
// An enumerator added after unknown would also be read as unknown until this bound moves.
live::GuardState entries_guard_state(std::uint8_t coherence) {
    return coherence <= static_cast<std::uint8_t>(live::GuardState::unknown) ? static_cast<live::GuardState>(coherence)
                                                                              : live::GuardState::unknown;
}

std::expected<TrackNeighbours, TrackRelativeReason> entries_track_of(const RuntimeRows& rows,
                                                                     const live::FreshnessLease& lease) {
    if (!rows.track) return std::unexpected(rows.track.error());
    const TrackRelativeView& view = *rows.track;
    TrackNeighbours track;
    track.policy = kTrackRelativePolicy;
    track.scope = kTrackRelativeScope;
    track.population = kTrackRelativePopulation;
    track.freshness = lease;
    track.coherence = entries_guard_state(view.coherence);
    track.track_length_m = ChannelObservation<double>::measured(view.track_length_m);
    // The kind decides the provenance of the distance: 0 is measured, 1 is derived. Any other code
    // drops the number and reports the channel as unreadable, so a distance of unclear origin is
    // not passed on.
    switch (view.player_distance_kind) {
    case 0: track.player_lap_distance_m = ChannelObservation<double>::measured(view.player_distance_m); break;
    case 1: track.player_lap_distance_m = ChannelObservation<double>::derived(view.player_distance_m); break;
    default: track.player_lap_distance_m = ChannelObservation<double>::absent(live::ChannelIssue::unreadable); break;
    }
    track.rows = rows.neighbours;
    track.omitted_rows = view.omitted_rows;
    track.excluded_rows = view.excluded_rows;
    return track;
}

// The record's lease with the age the frame's readout reached; an ended
// readout leaves the lease as it was taken.
live::FreshnessLease entries_aged_lease(live::FreshnessLease lease, const FreshnessItem& item, bool stale) {
    if (item.ended) return lease;
    lease.age_ms = item.age_ms;
    // Expiry only accumulates: a lease that was already expired stays so, however young the new
    // age. Reaching the budget counts as expired, so with a budget of 500 an age of 499 passes
    // this test and 500 does not.
    lease.expired = lease.expired || item.expired || stale || item.age_ms >= item.budget_ms;
    return lease;
}

// A reading the observations refused although the simulator published it
// was outside the range a tank can hold.
live::LiveChannelValue entries_reading(const live::LiveChannelValue& channel, bool accepted) {
    // A channel that is already unusable goes through unchanged, which keeps its own issue. Only a
    // usable reading that was not accepted is replaced, and its number is dropped with it.
    if (accepted || !channel_usable(channel)) return channel;
    return live::LiveChannelValue{live::ChannelStatus::absent, 0.0, false, live::ChannelIssue::out_of_range};
}

}  // namespace

std::expected<NativePositions, NativeUnavailableReason> native_positions_entry(const CommittedFrame& committed,
                                                                               PositionsKind kind) {
    const RuntimeRows& rows = committed.rows;
    // The standings refusal is tested before the missing timing, so a specific reason wins over
    // the general scoring_identity_unknown when both apply.
    if (rows.standings_refusal) return std::unexpected(entries_positions_reason(*rows.standings_refusal));
    if (!rows.timing) return std::unexpected(NativeUnavailableReason::scoring_identity_unknown);
    NativePositions positions;
    positions.kind = kind;
    if (committed.status && committed.status->freshness) positions.freshness = committed.status->freshness->scoring;
    if (kind == PositionsKind::native_standings) {
        positions.rows = rows.timing->display;
        positions.omitted_rows = rows.timing->omitted_rows;
    } else {
        positions.rows = rows.relative;
        const std::size_t all = rows.timing->timing_rows.size();
        // The sizes are unsigned, so the comparison keeps the subtraction from wrapping. With 20
        // timing rows and 7 relative rows 13 are omitted; with 5 and 7 the count is 0.
        positions.omitted_rows = all > rows.relative.size() ? all - rows.relative.size() : 0;
        // Needs positions.freshness to be filled in already, since the track takes the same lease.
        // A track that cannot be given does not fail the entry: its reason is stored here and the
        // relative rows are still returned.
        positions.track = entries_track_of(rows, positions.freshness);
    }
    positions.session = rows.session;
    return positions;
}

NativeUnavailableReason observations_refusal_reason(ObservationsRefusal refusal) {
    switch (refusal) {
    case ObservationsRefusal::none: return NativeUnavailableReason::competition_not_provided;
    case ObservationsRefusal::other_context: return NativeUnavailableReason::competition_scope_mismatch;
    case ObservationsRefusal::not_fresh: return NativeUnavailableReason::competition_stale;
    case ObservationsRefusal::mismatch: return NativeUnavailableReason::competition_invalid_observation;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new refusal is left unmapped.
    return NativeUnavailableReason::competition_not_provided;
}

FuelObservationPayload fuel_observation_payload(const NativeFuelObservation& fuel,
                                                const kernel::FuelPitObservations& record) {
    FuelObservationPayload out;
    out.freshness = entries_aged_lease(record.telemetry_freshness, fuel.source_freshness, false);
    // The observation's stale flag expires the session lease only; the telemetry lease above is
    // passed false and depends on its own age and flags.
    out.session_freshness = entries_aged_lease(record.session_freshness, fuel.session_freshness, fuel.stale);
    // The number comes from the record, while the observation only decides by having a value
    // whether it is accepted.
    out.current_litres = entries_reading(record.current_litres, fuel.current_fuel_litres.has_value());
    out.capacity_litres = entries_reading(record.capacity_litres, fuel.tank_capacity_litres.has_value());
    out.virtual_energy_ratio = entries_reading(record.virtual_energy_ratio, fuel.energy_ratio.has_value());
    out.mean_consumption.litres_per_lap = fuel.consumption_litres_per_lap;
    // A mean the observations refused is no consumption the widget may show.
    out.mean_consumption.reason = record.mean_consumption.value ? kernel::CompetitionLimitation::ConsumptionUnavailable
                                                                : record.mean_consumption.reason;
    out.eligible_lap_windows = fuel.eligible_lap_windows;
    out.population = fuel.population;
    out.planning = fuel.policy;
    out.energy_planning = fuel.applicability;
    out.session_limits = session_limits_of(record);
    return out;
}

PitObservationPayload pit_observation_payload(const NativeFuelPit& observations,
                                              const kernel::FuelPitObservations& record) {
    const NativePitObservation& pit = observations.pit;
    PitObservationPayload out;
    out.freshness = entries_aged_lease(record.telemetry_freshness, pit.source_freshness, false);
    out.session_freshness = entries_aged_lease(record.session_freshness, pit.session_freshness, pit.stale);
    out.current = pit.pit_current;
    out.intervals = pit.visits;
    out.service_active = pit.service_active;
    out.population = pit.method;
    out.refuel_event = pit.refuel_event;
    out.tyre_change_event = pit.tyre_change_event;
    return out;
}

// No limits in the record gives nullopt, which differs from limits whose remaining time or laps
// are themselves unknown.
std::optional<SessionLimits> session_limits_of(const kernel::FuelPitObservations& record) {
    if (!record.session_limits) return std::nullopt;
    return SessionLimits{remaining_seconds_of(record.session_limits->remaining_s),
                         remaining_laps_of(record.session_limits->laps_remaining)};
}

std::optional<StrategyView> strategy_view_of(const StrategyReadout& readout) {
    // Both levels are checked because the record and its result are dereferenced below; a record
    // without a result gives no view.
    if (!readout.record || !readout.record->result) return std::nullopt;
    const StrategyReadoutRecord& record = *readout.record;
    StrategyView view;
    view.kind = record.source;
    view.retention = record.memory;
    view.energy_planning = record.applicability;
    view.tyre_age = record.change;
    view.result = *record.result;
    // Must follow the copy of the result, which would otherwise overwrite the record's plan with
    // the one the result carries.
    view.result.plan = record.plan;
    return view;
}

}  // namespace zv::readout
